// End to end with nothing replaced and a real presentation program: the
// native host, the real page with the real library and model, chromium's
// fake camera playing a video made from the hand photos, and a LibreOffice
// Impress show in front under openbox. Two fingers held and then one must
// move the show's slide forward and back, once each.
// REVAZOV_EXE: the host binary.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { cameraVideo, leadIn, startProduct, startRecognition, status } from '../lib/product.mjs';
import { launchMode } from '../lib/host.mjs';
import { sharedXvfb } from '../lib/xvfb.mjs';
import { officeProfile, startImpress, startOpenbox, startShow, writeDeck } from '../lib/presentation-programs.mjs';

const sequence = [
  { pose: 'none', seconds: leadIn },
  { pose: 'two', seconds: 1.5 },
  { pose: 'none', seconds: 1.5 },
  { pose: 'one', seconds: 1.5 },
  // The camera is stopped long before the video would start over.
  { pose: 'none', seconds: 10 },
];
const videoLength = sequence.reduce((sum, { seconds }) => sum + seconds, 0);

const native = launchMode === 'native' ? {} : { skip: 'the Impress show runs on the native Linux desktop' };

let deck;
let profile;
let video;
let product;

// The show on the shared display, in front, as front() of startProduct.
async function impressShow() {
  const { display } = await sharedXvfb();
  const wm = await startOpenbox(display);
  let impress;
  try {
    impress = await startImpress({ display, deck: deck.file, profile });
    await startShow(display, impress);
  } catch (e) {
    await impress?.stop();
    await wm.stop();
    throw e;
  }
  return {
    impress,
    async stop() {
      await impress.stop();
      await wm.stop();
    },
  };
}

before(async () => {
  if (native.skip) return;
  deck = writeDeck();
  profile = officeProfile();
  video = await cameraVideo(sequence);
  product = await startProduct({ video, front: impressShow });
});

after(async () => {
  await product?.close();
  video?.cleanup();
  profile?.cleanup();
  deck?.cleanup();
});

test('two fingers held, then one, turn the Impress show forward and back once each', { ...native, timeout: 120_000 }, async (t) => {
  const { page, controls, host } = product;
  const { impress } = product.slideshow;
  // Every slide index the show passes through, as read every 50 ms.
  const seen = [await impress.showIndex()];
  let watching = true;
  const watcher = (async () => {
    while (watching) {
      const index = await impress.showIndex();
      if (index !== seen.at(-1)) seen.push(index);
      await sleep(50);
    }
  })();
  const diagnosis = async () => `slides ${JSON.stringify(seen)}; status ${JSON.stringify(await status(page).catch(() => '?'))}; `
    + `control requests ${JSON.stringify(controls.map(({ word, status: s }) => `${word} ${s}`))}; host errors ${JSON.stringify(host.errors())}`;

  try {
    const began = await startRecognition(page);
    t.diagnostic(`recognition began ${began.toFixed(2)} s into the camera video`);
    assert.ok(began < leadIn - 1, `recognition began ${began.toFixed(2)} s into the video, too late for its first hand`);

    const deadline = Date.now() + (videoLength - began) * 1000;
    while (seen.length < 3 && Date.now() < deadline) await sleep(50);
    assert.deepEqual(seen, [0, 1, 0], await diagnosis());
    await page.click('#stop');

    // Nothing else moves the show, and the page asked exactly twice.
    await sleep(1000);
    assert.deepEqual(seen, [0, 1, 0], await diagnosis());
    assert.deepEqual(controls.map(({ word, status: s }) => [word, s]), [['next', 204], ['previous', 204]], await diagnosis());
  } finally {
    watching = false;
    await watcher;
  }
});

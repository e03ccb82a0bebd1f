// The floating preview opened and closed again and again, as a presenter
// does in a talk, with a pose held all along: the real host with a slideshow
// window in front, Debian's chromium with its fake camera, the real page in
// real time; only the hand-tracking library is the scripted stand-in, which
// reports a two-finger hand and keeps every camera frame it is shown.
//
// Every opening must examine camera frames, whichever way the float was
// closed before (its own button, the window's close, or a close in the
// middle of a detector call), and after the cycles a pose held with the
// float open must still press its key.
//
// REVAZOV_EXE: the host binary; REVAZOV_KEYLOG: the X11 keylog fixture.
// REVAZOV_FLOAT_CYCLES: how many cycles (24 unless given); REVAZOV_FLOAT_SEED:
// the seed of the waits (printed, so a failing run can be repeated).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { keysArrived, pressesOf, startSlideshow, text } from '../lib/product.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { pose } from '../lib/hands.mjs';
import { startHost } from '../lib/host.mjs';
import { fakeCamera, routeStandin } from '../lib/page-harness.mjs';
import { sharedXvfb } from '../lib/xvfb.mjs';

const cycles = Number(process.env.REVAZOV_FLOAT_CYCLES ?? 24);
const seed = Number(process.env.REVAZOV_FLOAT_SEED ?? Date.now() % 1_000_000);
// The cycle whose close comes from inside a detector call.
const closedDuringDetection = 5;
// Long enough for a frame on a loaded two-core machine, short against the
// second after which the page gives up on the float's source.
const firstFrameLimit = 5000;

// Waits in ms, the same for a given seed.
function waits(from) {
  let x = from >>> 0 || 1;
  return (lo, hi) => {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    return lo + ((x >>> 8) % (hi - lo + 1));
  };
}

let slideshow;
let host;
let browser;

before(async () => {
  const { display } = await sharedXvfb();
  slideshow = await startSlideshow();
  host = await startHost({ display });
  browser = await launchBrowser({ extraArgs: fakeCamera });
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await slideshow?.stop();
});

// A page whose detector is the stand-in, and the errors it throws.
async function standinPage() {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(20_000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await routeStandin(page);
  return { page, pageErrors };
}

test(`${cycles} openings and closings of the float with a pose held: each examines camera frames, and a pose held after them presses its key`, { timeout: 240_000 }, async (t) => {
  const wait = waits(seed);
  t.diagnostic(`seed ${seed}`);
  const { page, pageErrors } = await standinPage();
  await page.goto(host.url);
  await page.click('#start');
  await page.waitForFunction((ready) => document.getElementById('status').textContent === ready, text.ready);

  const downs = () => slideshow.keys.filter(({ event }) => event === 'down');
  const setHand = (hand) => page.evaluate((h) => { window.standin.hand = h; }, hand);
  const framesShown = () => page.evaluate(() => window.standin.frames.length);
  const floatOpen = () => page.evaluate(() => documentPictureInPicture.window !== null);
  const open = async () => {
    await page.click('#float');
    await page.waitForFunction(() => documentPictureInPicture.window?.document.querySelector('video') != null, null, { polling: 5 });
  };
  // The first camera frame examined after before, or null after the limit.
  const firstFrame = async (before) => page.waitForFunction((n) => window.standin.frames.length > n, before,
    { polling: 5, timeout: firstFrameLimit }).then(() => true, () => false);
  const closedNow = () => page.waitForFunction(() => documentPictureInPicture.window === null
    && document.querySelector('video') != null, null, { polling: 5 });

  // The pose held: one key, recognition paced by the page's own frames.
  await setHand(pose(2));
  assert.ok(await keysArrived(slideshow.keys, 2, 10_000), `the held pose pressed no key: ${JSON.stringify(pressesOf(slideshow.keys))}`);
  assert.deepEqual(downs().map(({ key }) => key), ['Right']);

  const openings = [];
  for (let i = 0; i < cycles; i++) {
    const before = await framesShown();
    await open();
    const examined = await firstFrame(before);
    await sleep(wait(250, 400));
    const how = i === closedDuringDetection ? 'during a detection' : ['its button', 'the window'][i % 2];
    if (how === 'during a detection') {
      await page.evaluate(() => {
        window.standin.duringDetect = () => documentPictureInPicture.window?.close();
      });
    } else if (how === 'its button') {
      await page.evaluate(() => documentPictureInPicture.window.document.querySelector('button').click());
    } else {
      await page.evaluate(() => documentPictureInPicture.window.close());
    }
    await closedNow();
    openings.push({ i, examined, frames: (await framesShown()) - before, closedBy: how });
    await sleep(wait(80, 160));
  }
  t.diagnostic(`frames per opening: ${openings.map(({ frames }) => frames).join(' ')}`);
  const deaf = openings.filter(({ examined }) => !examined);
  assert.deepEqual(deaf, [], `openings that examined no camera frame within ${firstFrameLimit} ms`);
  assert.equal(downs().length, 1, 'the pose held through the cycles pressed nothing more');

  // Lowered, then held again with the float open.
  await setHand(null);
  await sleep(600);
  const before = await framesShown();
  await open();
  assert.ok(await firstFrame(before), 'the float after the cycles examines camera frames');
  await setHand(pose(2));
  assert.ok(await keysArrived(slideshow.keys, 4, 10_000),
    `the pose held with the float open pressed no key: ${JSON.stringify(pressesOf(slideshow.keys))}`);
  assert.deepEqual(downs().map(({ key }) => key), ['Right', 'Right']);
  assert.ok(await floatOpen(), 'the float stayed open');

  const seen = await page.evaluate(() => ({
    frames: window.standin.frames.length,
    distinct: new Set(window.standin.frames).size,
    open: window.standin.frames.filter((f) => f.format !== null).length,
  }));
  assert.equal(seen.distinct, seen.frames, 'no camera frame examined twice');
  assert.equal(seen.open, 0, 'every camera frame examined was closed');
  assert.deepEqual(pageErrors, [], 'no uncaught error in the page');
  await page.close();
});

const FLOAT_DEAF = '悬浮预览收不到摄像头画面，识别已暂停。';

test('a float whose camera frames stop coming falls back to its window\'s animation frames; with none either, the status line says so until frames come again', { timeout: 60_000 }, async () => {
  const { page, pageErrors } = await standinPage();
  // The track processor, as a browser that has stopped handing it frames:
  // while window.cameraDeaf, every frame it reads is closed, never given.
  await page.addInitScript(() => {
    const Real = window.MediaStreamTrackProcessor;
    window.cameraDeaf = true;
    window.MediaStreamTrackProcessor = function deaf(init) {
      const reader = new Real(init).readable.getReader();
      return {
        readable: {
          getReader: () => ({
            async read() {
              for (;;) {
                const got = await reader.read();
                if (got.done || !window.cameraDeaf) return got;
                got.value.close();
              }
            },
            cancel: (reason) => reader.cancel(reason),
          }),
        },
      };
    };
  });
  await page.goto(host.url);
  await page.click('#start');
  await page.waitForFunction((ready) => document.getElementById('status').textContent === ready, text.ready);
  await page.evaluate(() => { window.standin.hand = null; });
  const keysBefore = slideshow.keys.length;
  await page.click('#float');
  await page.waitForFunction(() => documentPictureInPicture.window?.document.querySelector('video') != null, null, { polling: 5 });
  const floatStatus = () => page.evaluate(() => documentPictureInPicture.window.document.getElementById('status').textContent);
  const calls = () => page.evaluate(() => window.standin.calls.filter((c) => c.call === 'detectForVideo').length);

  // Deaf: within a second or two the float's own animation frames pace the
  // scan, and a held pose presses its key.
  const before = await calls();
  await page.waitForFunction((n) => window.standin.calls.filter((c) => c.call === 'detectForVideo').length > n + 3, before, { polling: 20 });
  const sources = await page.evaluate((n) => [...new Set(window.standin.calls.filter((c) => c.call === 'detectForVideo').slice(n).map((c) => c.source))], before);
  // (Cells are magnified parts of the preview, for a far hand.)
  assert.ok(sources.includes('video') && !sources.includes('frame'), `the preview examined, no camera frame: ${sources}`);
  await page.evaluate((h) => { window.standin.hand = h; }, pose(2));
  assert.ok(await keysArrived(slideshow.keys, keysBefore + 2, 10_000), 'the held pose pressed its key');
  assert.equal(slideshow.keys[keysBefore].key, 'Right');
  assert.notEqual(await floatStatus(), FLOAT_DEAF, 'a working fallback is not reported');

  // Neither source brings a frame: the status line says so.
  await page.evaluate(() => {
    documentPictureInPicture.window.requestAnimationFrame = () => 0;
  });
  await page.waitForFunction((deaf) => documentPictureInPicture.window.document.getElementById('status').textContent === deaf,
    FLOAT_DEAF, { polling: 20 });
  const quiet = await calls();
  // The camera's frames come again: examined, and the line says recognition is on.
  await page.evaluate(() => { window.cameraDeaf = false; });
  await page.waitForFunction((ready) => documentPictureInPicture.window.document.getElementById('status').textContent === ready,
    text.ready, { polling: 20 });
  assert.ok(await calls() > quiet);
  // (Cells, magnified parts of the frame, may come between them.)
  const since = await page.evaluate((n) => window.standin.calls.filter((c) => c.call === 'detectForVideo').slice(n).map((c) => c.source), quiet);
  assert.ok(since.includes('frame'), `camera frames again: ${since}`);

  // Deaf again, and then closed: the page's own frames pace the scan, and
  // its status line no longer says the float hears nothing.
  await page.evaluate(() => { window.cameraDeaf = true; });
  await page.waitForFunction((deaf) => documentPictureInPicture.window.document.getElementById('status').textContent === deaf,
    FLOAT_DEAF, { polling: 20 });
  await page.evaluate(() => documentPictureInPicture.window.close());
  await page.waitForFunction(() => documentPictureInPicture.window === null && document.querySelector('video') != null, null, { polling: 5 });
  assert.equal(await page.evaluate(() => document.getElementById('status').textContent), text.ready);
  const closedAt = await calls();
  await page.waitForFunction((n) => window.standin.calls.filter((c) => c.call === 'detectForVideo').length > n, closedAt, { polling: 20 });
  assert.ok(await page.evaluate(() => window.standin.frames.every((f) => f.format === null)), 'every camera frame closed');
  assert.deepEqual(pageErrors, [], 'no uncaught error in the page');
  await page.close();
});

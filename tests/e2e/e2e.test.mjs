// End to end with nothing replaced: the real host, the real page with the
// real library and model, and chromium's fake camera playing a video made
// from the hand photos. Held poses must arrive as keys in the slideshow
// window in front, once each and nothing else; brief poses send nothing.
//
// Native host under Xvfb: REVAZOV_EXE=<build>/revazov REVAZOV_KEYLOG=<build>/tests/fixtures/x11/keylog
// Windows executable under Wine: REVAZOV_LAUNCH=wine REVAZOV_EXE=<build>/revazov.exe
//   REVAZOV_WIN32_FIXTURE=<build>/tests/windows/fixture.exe
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  cameraVideo, keysArrived, leadIn, pressesOf, sequence, startProduct, startRecognition, status, text,
} from '../lib/product.mjs';

const videoLength = sequence.reduce((sum, { seconds }) => sum + seconds, 0);

let video;
let product;

before(async () => {
  video = await cameraVideo(sequence);
  product = await startProduct({ video });
});

after(async () => {
  await product?.close();
  video?.cleanup();
});

async function diagnosis() {
  const { page, controls, host } = product;
  return `status ${JSON.stringify(await status(page).catch(() => '?'))}; `
    + `control requests ${JSON.stringify(controls.map(({ word, status: s }) => `${word} ${s}`))}; `
    + `host errors ${JSON.stringify(host.errors())}`;
}

async function expectKeys(expected, within) {
  const { keys } = product.slideshow;
  const arrived = await keysArrived(keys, expected.length, within);
  assert.ok(arrived, `expected ${expected.join(', ')} within ${within} ms, got ${pressesOf(keys).join(', ') || 'none'}; ${await diagnosis()}`);
  assert.deepEqual(pressesOf(keys), expected, await diagnosis());
}

test('held poses arrive as Right, Left and Play/Pause, once each; brief poses send nothing', { timeout: 120_000 }, async (t) => {
  const { page, slideshow, controls } = product;
  const began = await startRecognition(page);
  t.diagnostic(`recognition began ${began.toFixed(2)} s into the camera video`);
  assert.ok(began < leadIn - 1, `recognition began ${began.toFixed(2)} s into the video, too late for its first hand`);

  // Slides mode: the brief two and one fingers, then two fingers held.
  await expectKeys(['down Right', 'up Right'], (videoLength - began) * 1000);
  await page.waitForFunction((done) => document.getElementById('status').textContent === done, text.done);

  // One finger held.
  await expectKeys(['down Right', 'up Right', 'down Left', 'up Left'], 10_000);

  // Media mode, chosen as soon as Left has come (one finger means nothing
  // there, so the latch opens at once); then the open hand.
  await page.selectOption('#mode', 'media');
  await expectKeys(['down Right', 'up Right', 'down Left', 'up Left', 'down Play', 'up Play'], 10_000);
  await page.click('#stop');

  // Nothing else arrives, and the page asked exactly three times.
  await sleep(1000);
  assert.deepEqual(pressesOf(slideshow.keys), ['down Right', 'up Right', 'down Left', 'up Left', 'down Play', 'up Play']);
  assert.deepEqual(controls.map(({ word, status: s }) => [word, s]), [['next', 204], ['previous', 204], ['play', 204]]);
  assert.equal(await status(page), '摄像头已关闭。');
});

// A slow camera, end to end: the real host, page, library and model, and
// chromium's fake camera delivering 5 frames a second, as a webcam does in a
// dim room. The page must examine each camera frame at most once (the
// video's time moves on at every animation frame, the frame does not), and
// a pose held past the hold time must still arrive as its key.
//
// Detector calls and presented frames are counted from outside the page
// (tests/lib/detector-probe.mjs): each call is put down to the newest frame
// the video had presented when it ran.
//
// REVAZOV_EXE=<build>/revazov REVAZOV_KEYLOG=<build>/tests/fixtures/x11/keylog
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { installProbe, readProbe } from '../lib/detector-probe.mjs';
import {
  cameraVideo, keysArrived, leadIn, pressesOf, startProduct, startRecognition, text,
} from '../lib/product.mjs';

const fps = 5;
const sequence = [
  { pose: 'none', seconds: leadIn },
  { pose: 'two', seconds: 2 },
  // The camera is stopped long before the video would start over.
  { pose: 'none', seconds: 10 },
];

let video;
let product;

before(async () => {
  video = await cameraVideo(sequence, { fps });
  product = await startProduct({ video, prepare: (page) => installProbe(page, { readyText: text.ready }) });
});

after(async () => {
  await product?.close();
  video?.cleanup();
});

test(`at ${fps} frames/s: at most one detector call per camera frame, and a held pose sends its key`, { timeout: 120_000 }, async (t) => {
  const { page, slideshow, controls } = product;
  const began = await startRecognition(page);
  assert.ok(began < leadIn - 1, `recognition began ${began.toFixed(2)} s into the video, too late for its hand`);
  const arrived = await keysArrived(slideshow.keys, 2, (leadIn + 8 - began) * 1000);
  // A second of no hand after the key, examined too.
  await sleep(1000);
  await page.click('#stop');
  const probe = await readProbe(page);
  assert.ok(arrived, `the held two fingers sent ${pressesOf(slideshow.keys).join(', ') || 'nothing'}`);
  assert.deepEqual(pressesOf(slideshow.keys), ['down Right', 'up Right']);
  assert.deepEqual(controls.map(({ word, status }) => [word, status]), [['next', 204]]);

  const calls = probe.detections;
  const perFrame = new Map();
  for (const { presented } of calls) perFrame.set(presented, (perFrame.get(presented) ?? 0) + 1);
  // The frames the video presented from the first examined to the last.
  const presented = calls.at(-1).presented - calls[0].presented + 1;
  const withHand = calls.filter((c) => c.hand);
  t.diagnostic(`${calls.length} detector calls over ${presented} presented frames (${withHand.length} with the hand), `
    + `${perFrame.size} frames examined, the most calls on one frame ${Math.max(...perFrame.values())}`);
  assert.ok(withHand.length >= 4, 'the hand seen on the frames of its hold');
  assert.ok(!perFrame.has(null), 'every call made after a presented frame');
  const repeated = [...perFrame].filter(([, n]) => n > 1);
  assert.deepEqual(repeated, [], 'no camera frame examined more than once ([frame, calls])');
  assert.ok(calls.length <= presented, `${calls.length} calls for ${presented} presented frames`);
});

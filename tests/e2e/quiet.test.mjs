// A room with no hand raised, end to end: the real host, page, library and
// model, and chromium's fake camera playing a real scene (../shared/scenes)
// with its hand painted out, its sensor grain new on every frame, for 10 s
// and more; then the same scene with the hand raised, held past the hold,
// and twice more after a few seconds of the room. While no hand is seen the
// page examines at most one frame in quietMs (assets/rate.mjs); the raised
// hands' keys must still be sent when they are today, when every frame is
// examined: on the first frame after the hold, and one camera frame more is
// allowed; the median of the three, since the video's clock the times are
// read on jitters by about a frame (measured: today's page +57 ms on one
// pose, this one −32 to +1 ms).
//
// Detector calls are counted from outside the page (tests/lib/detector-probe.mjs).
//
// REVAZOV_EXE=<build>/revazov REVAZOV_KEYLOG=<build>/tests/fixtures/x11/keylog
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { keepMs, quietMs } from '../../assets/rate.mjs';
import { installProbe, readProbe } from '../lib/detector-probe.mjs';
import { FPS, makeVideo } from '../lib/frames.mjs';
import {
  keysArrived, leadIn, noteControlTimes, pressesOf, startProduct, startRecognition, text,
} from '../lib/product.mjs';
import { frameScene, litGrains, readLabels } from '../lib/scenes.mjs';

const holdMs = 800;
const frameSeconds = 1 / FPS;
// The room without a hand, from the video's start; then the hand.
const roomSeconds = leadIn + 12;
const handSeconds = 1.5;
// Then twice more: the room this long, the hand.
const againSeconds = 4;
const poses = [roomSeconds, roomSeconds + handSeconds + againSeconds, roomSeconds + 2 * (handSeconds + againSeconds)];
const grains = 8;

let video;
let product;

before(async () => {
  // The first scene with two fingers near enough to be found on the whole frame.
  const scene = readLabels().find((s) => s.truth === 2 && s.palm >= 45);
  const shots = async (frame) => litGrains(frame, grains);
  const room = await shots(await frameScene(scene, null, { paint: true }));
  const hand = await shots(await frameScene(scene, null));
  const shown = (list, seconds) => Array.from({ length: Math.round(seconds * FPS) }, (_, i) => ({ frame: list[i % grains], seconds: frameSeconds }));
  // The camera is stopped long before the video would start over.
  video = await makeVideo([
    ...shown(room, roomSeconds), ...shown(hand, handSeconds),
    ...shown(room, againSeconds), ...shown(hand, handSeconds),
    ...shown(room, againSeconds), ...shown(hand, handSeconds), ...shown(room, 8),
  ]);
  product = await startProduct({
    video,
    prepare: async (page) => {
      await installProbe(page, { readyText: text.ready, frames: false });
      await noteControlTimes(page);
    },
  });
});

after(async () => {
  await product?.close();
  video?.cleanup();
});

const videoTime = (page) => page.evaluate(() => document.querySelector('video').currentTime);

test('no hand for 10 s: one frame in quietMs examined; then a raised hand sends its key on time', { timeout: 150_000 }, async (t) => {
  const { page, slideshow } = product;
  const began = await startRecognition(page);
  // The first moments are examined in full, as if a hand had just been seen.
  const quietFrom = began + keepMs / 1000 + 0.5;
  const quietTo = roomSeconds - 0.2;
  assert.ok(quietTo - quietFrom >= 10, `recognition began ${began.toFixed(2)} s into the video, too late for 10 s of room`);
  const at = async (seconds) => {
    while ((await videoTime(page)) < seconds) await sleep(20);
    return page.evaluate(() => performance.now());
  };
  const from = await at(quietFrom);
  const to = await at(quietTo);
  const arrived = await keysArrived(slideshow.keys, 2 * poses.length, 30_000);
  await sleep(500);
  await page.click('#stop');
  const probe = await readProbe(page);
  const sent = await page.evaluate(() => window.controlTimes);

  const calls = probe.detections.filter((d) => d.start >= from && d.start < to);
  const most = Math.floor((to - from) / quietMs) + 1;
  t.diagnostic(`${calls.length} detector calls in ${((to - from) / 1000).toFixed(1)} s of a room with no hand (at most ${most}); `
    + `requests ${JSON.stringify(sent)}`);
  assert.ok(calls.length <= most, `${calls.length} calls, more than one in ${quietMs} ms`);
  assert.ok(calls.length >= most / 2, `${calls.length} calls: the room is still examined`);

  assert.ok(arrived, `the raised hands sent ${pressesOf(slideshow.keys).join(', ') || 'nothing'}`);
  assert.deepEqual(pressesOf(slideshow.keys), poses.flatMap(() => ['down Right', 'up Right']));
  assert.equal(sent.length, poses.length);
  const late = sent.map((r, i) => r.at - (poses[i] + holdMs / 1000)).sort((a, b) => a - b);
  const ms = late.map((s) => `${(1000 * s).toFixed(0)} ms`).join(', ');
  t.diagnostic(`the requests ${ms} after the holds' end`);
  assert.ok(late[1] <= 2 * frameSeconds + 0.005, `the requests ${ms} after the holds' end`);
});

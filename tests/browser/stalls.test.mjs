// A camera that stalls or crawls, in real time: the page harness
// (tests/lib/page-harness.mjs) with the stand-in detector, the page's own
// clock and heartbeat, and a canvas camera (tests/lib/canvas-camera.mjs) the
// test runs, stalls and resumes. Nothing may be examined without a new
// frame, a pose seen briefly before a stall must send nothing, the status
// line must say that the camera sends no picture, and a slow camera's hold
// must end on its first frame at or after 800 ms of its own time; on the
// page and with the float open alike.
//
// REVAZOV_EXE: the host binary (its embedded tree carries the page under test).
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { canvasCamera } from '../lib/canvas-camera.mjs';
import { pose } from '../lib/hands.mjs';
import { pageSuite, statusText } from '../lib/page-harness.mjs';

const { withPage } = pageSuite();
const two = pose(2);
// A hand that is no action in slides mode: while a hand is seen every frame
// is examined, so the frames a test counts are not thinned out by the quiet
// room's rate.
const three = pose(3);

// The canvas camera at fps, and each /control request noted with the
// detections run before it.
const camera = (fps) => ({
  content: `(${canvasCamera})(${JSON.stringify({ fps })});
    window.controlsAt = [];
    const send = window.fetch.bind(window);
    window.fetch = (url, ...rest) => {
      if (String(url).endsWith('/control')) window.controlsAt.push(window.standin.detections);
      return send(url, ...rest);
    };`,
});

// The status line, wherever it is (the page, or the float).
const statusOf = (page) => page.evaluate(() => (documentPictureInPicture.window?.document ?? document).getElementById('status').textContent);
const waitStatus = (page, text, timeout) => page.waitForFunction(
  (t) => (documentPictureInPicture.window?.document ?? document).getElementById('status').textContent === t,
  text,
  { polling: 20, timeout },
);
const detections = (h) => h.standin((s) => s.detections);

for (const where of ['page', 'float']) {
  withPage(`a camera that stalls for 2.5 s after a pose on 4 frames (${where}): no key, no call, the status says so, then recognition resumes`, async (h) => {
    const { page } = h;
    await h.start();
    if (where === 'float') await h.openFloat();
    await page.evaluate(() => window.camera.stall());
    await sleep(300);
    const before = await detections(h);
    const sentBefore = await page.evaluate(() => window.camera.sent);
    // Two fingers on 4 frames a camera's 30th of a second apart, then nothing.
    await page.evaluate(async (hand) => {
      window.standin.hand = hand;
      for (let i = 0; i < 4; i++) {
        window.camera.frame();
        await new Promise((resolve) => { setTimeout(resolve, 33); });
      }
    }, two);
    const stalledAt = Date.now();
    const frames = (await page.evaluate(() => window.camera.sent)) - sentBefore;
    assert.equal(frames, 4);
    // The status line says so within the stall (its check runs on each
    // heartbeat tick, a second apart).
    const said = waitStatus(page, statusText.noPicture, 2500).then(() => Date.now() - stalledAt, () => null);
    await sleep(2500 - (Date.now() - stalledAt));
    const during = (await detections(h)) - before;
    assert.ok(during >= 1 && during <= frames, `${during} detector calls on ${frames} frames`);
    assert.deepEqual(await h.sent(), [], 'the pose seen for 100 ms sent nothing');
    const saidAfter = await said;
    assert.ok(saidAfter !== null, `the status line said "${await statusOf(page)}" through the stall`);
    assert.equal(await statusOf(page), statusText.noPicture, `said after ${saidAfter} ms, and still`);
    assert.equal(await h.floatOpen(), where === 'float');

    // Frames again, a hand of no action: examined, and recognition is on
    // once more.
    await page.evaluate((hand) => {
      window.standin.hand = hand;
      window.camera.run(30);
    }, three);
    await waitStatus(page, statusText.ready, 3000);
    const resumed = await detections(h);
    await sleep(500);
    assert.ok((await detections(h)) > resumed + 5, 'the camera\'s frames examined again');
    assert.deepEqual(await h.sent(), []);
    const seen = await h.standin((s) => ({ frames: s.frames.length, distinct: new Set(s.frames).size }));
    assert.equal(seen.distinct, seen.frames, 'no camera frame examined twice');
  }, { init: camera(30), ticker: 'real', realTime: true });

  withPage(`a 0.5 frames/s camera (${where}): at most one call per frame, and a pose over 5 frames fires once, at its first frame 800 ms on`, async (h) => {
    const { page } = h;
    await h.start();
    if (where === 'float') await h.openFloat();
    // Just after a frame is examined, the hand is raised for the next five.
    const first = await detections(h);
    await page.waitForFunction((n) => window.standin.detections > n, first, { polling: 10, timeout: 5000 });
    const [before, sentBefore] = await page.evaluate((hand) => {
      window.standin.hand = hand;
      return [window.standin.detections, window.camera.sent];
    }, two);
    await page.waitForFunction((n) => window.camera.sent >= n + 5, sentBefore, { polling: 20, timeout: 15_000 });
    await sleep(300);
    const run = await page.evaluate(() => ({
      sent: window.camera.sent,
      detections: window.standin.detections,
      controlsAt: window.controlsAt,
      stamps: window.standin.calls.filter((c) => c.call === 'detectForVideo').map((c) => c.timestamp),
    }));
    await page.evaluate(() => { window.standin.hand = null; });
    assert.ok(run.detections <= run.sent, `${run.detections} detector calls on ${run.sent} camera frames`);
    assert.equal(run.detections - before, run.sent - sentBefore, 'each frame of the pose examined once');
    assert.deepEqual(await h.sent(), ['next'], 'one key');
    // The hand's frames are 2 s apart: the first at or after 800 ms is its second.
    assert.deepEqual(run.controlsAt, [before + 2], `sent after the detection of the hand's second frame (stamps ${run.stamps.slice(before - 1).map(Math.round)})`);
  }, { init: camera(0.5), ticker: 'real', realTime: true });
}

// A video frame callback left pending through the float (as a page's own
// fallback to the float's animation frames, or a probe, leaves one) is lost
// when the float's window closes, and with it every later callback of the
// video unless the page resets its player.
withPage('closing the float with a video frame callback pending: callbacks and every frame examined after each close', async (h) => {
  const { page } = h;
  await h.start();
  await page.evaluate((hand) => {
    window.standin.hand = hand;
    const video = document.querySelector('video');
    window.watched = 0;
    const watch = () => {
      window.watched += 1;
      video.requestVideoFrameCallback(watch);
    };
    video.requestVideoFrameCallback(watch);
  }, three);
  for (let i = 0; i < 6; i++) {
    await h.openFloat();
    await sleep(250 + 40 * i);
    await page.evaluate(() => documentPictureInPicture.window.close());
    await page.waitForFunction(() => documentPictureInPicture.window === null && document.querySelector('video') != null, null, { polling: 5 });
    const at = await page.evaluate(() => [window.watched, window.standin.detections, window.camera.sent]);
    await sleep(600);
    const [watched, calls, sent] = await page.evaluate(() => [window.watched, window.standin.detections, window.camera.sent]);
    assert.ok(watched > at[0], `close ${i}: the video's frame callbacks come again`);
    // 600 ms of a 30 frames/s camera; the preview's reset may cost a frame or two.
    assert.ok(calls - at[1] >= (sent - at[2]) - 4, `close ${i}: ${calls - at[1]} frames examined of ${sent - at[2]} sent`);
    assert.ok(calls - at[1] <= sent - at[2] + 1, `close ${i}: no frame examined twice`);
  }
}, { init: camera(30), ticker: 'real', realTime: true });

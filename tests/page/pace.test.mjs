// Where the scan's frames come from: animation frames of the preview, or the
// camera track's own frames through a processor, and the one loop that hands
// them to the scan step, against fakes of the browser's objects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { animationFrames, pacer, stillFrames, trackFrames, watched } from '../../assets/pace.mjs';

const turn = () => new Promise((resolve) => { setImmediate(resolve); });
// A timestamp as the detector reads it: whole microseconds, cut.
const micro = (ms) => Math.floor(ms * 1000);

// A window whose animation frames the test runs, and a preview whose
// current time it sets.
function fakeWindow() {
  const win = {
    callbacks: new Map(),
    handles: 0,
    cancelled: [],
    requestAnimationFrame(cb) {
      win.handles += 1;
      win.callbacks.set(win.handles, cb);
      return win.handles;
    },
    cancelAnimationFrame(handle) {
      win.cancelled.push(handle);
      win.callbacks.delete(handle);
    },
    // Runs the animation frame at now; settles what it started. Returns
    // what seen() says right after the callbacks, before anything else.
    async frame(now, seen = () => 0) {
      const due = [...win.callbacks.values()];
      win.callbacks.clear();
      for (const cb of due) cb(now);
      const during = seen();
      await turn();
      return during;
    },
  };
  return win;
}

// A preview that reports the frames it presents, as chromium's video
// element does: its current time moves on at every animation frame, and
// render() runs one rendering of win, the video's frame callbacks (when a
// new frame is presented) before the animation frames, as the browser does.
// forget() drops the callbacks asked for so far, as a move of the element
// into another window did.
function presentingVideo(win) {
  const video = {
    readyState: 4,
    currentTime: 0,
    presentedFrames: 0,
    callbacks: new Map(),
    handles: 0,
    requestVideoFrameCallback(cb) {
      video.handles += 1;
      video.callbacks.set(video.handles, cb);
      return video.handles;
    },
    cancelVideoFrameCallback(handle) {
      video.callbacks.delete(handle);
    },
    forget() {
      video.callbacks.clear();
    },
    async render(now, presented, seen) {
      video.currentTime += 0.016;
      if (presented) {
        video.presentedFrames += 1;
        const due = [...video.callbacks.values()];
        video.callbacks.clear();
        for (const cb of due) cb(now, { presentedFrames: video.presentedFrames, mediaTime: video.currentTime });
      }
      return win.frame(now, seen);
    },
  };
  return video;
}

// A camera track and its processor: the test delivers frames; a reader
// holds at most the newest unread one (as the processor does with a buffer
// of one), dropping and closing older ones.
function fakeCamera() {
  const cam = { made: [], frames: [], tracks: [] };
  let serial = 0;
  cam.track = {
    clone() {
      const own = { stopped: false, stop() { own.stopped = true; } };
      cam.tracks.push(own);
      return own;
    },
  };
  cam.Processor = class {
    constructor(init) {
      const reader = { unread: null, waiting: null, cancelled: false };
      cam.made.push({ init, reader });
      this.readable = {
        getReader: () => ({
          read() {
            if (reader.cancelled) return Promise.resolve({ done: true });
            if (reader.unread) {
              const value = reader.unread;
              reader.unread = null;
              return Promise.resolve({ value, done: false });
            }
            return new Promise((resolve) => { reader.waiting = resolve; });
          },
          cancel() {
            reader.cancelled = true;
            reader.unread?.close();
            reader.unread = null;
            reader.waiting?.({ done: true });
            reader.waiting = null;
            return Promise.resolve();
          },
        }),
      };
    }
  };
  // A new camera frame for the latest processor; settles what it started.
  // Its timestamp (microseconds) is the camera's 30 frames/s unless given.
  cam.deliver = async (timestamp = (serial + 1) * 33333) => {
    serial += 1;
    const frame = { serial, timestamp, closed: false, close() { frame.closed = true; } };
    cam.frames.push(frame);
    const { reader } = cam.made.at(-1);
    if (reader.cancelled) {
      frame.close();
    } else if (reader.waiting) {
      const resolve = reader.waiting;
      reader.waiting = null;
      resolve({ value: frame, done: false });
    } else {
      reader.unread?.close();
      reader.unread = frame;
    }
    await turn();
    return frame;
  };
  return cam;
}

// A scan step that records what it was shown, and checks the image is
// still open while it runs; hold() makes the next steps wait until release().
function recorder() {
  const r = { seen: [], running: 0, most: 0, gate: null, failures: [] };
  r.step = (image, now) => {
    assert.ok(!image.closed, 'a frame is open while the step uses it');
    r.seen.push({ image, now });
    r.running += 1;
    r.most = Math.max(r.most, r.running);
    const done = () => { r.running -= 1; };
    if (!r.gate) {
      done();
      return Promise.resolve();
    }
    return r.gate.then(done);
  };
  r.hold = () => { r.gate = new Promise((resolve) => { r.open = resolve; }); };
  r.release = () => { const open = r.open; r.gate = null; open(); };
  r.failed = (error) => r.failures.push(error);
  return r;
}

// A loop over fakes: a window, a ready video, a camera and a recorded step.
function rig() {
  const r = recorder();
  return { win: fakeWindow(), video: { readyState: 4, currentTime: 0 }, cam: fakeCamera(), r, loop: pacer(r.step, r.failed) };
}

test('animation frames without video frame callbacks: one step per new video time, with the frame\'s time', async () => {
  const win = fakeWindow();
  const video = { readyState: 1, currentTime: 0 };
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  loop.use(animationFrames(win, video));
  const cases = [
    // frame time, ready state, video time, examined
    [16, 1, 0, false], // no data yet
    [33, 2, 0, true],
    [50, 2, 0, false], // the same video frame
    [66, 4, 0.033, true],
    [83, 4, 0.066, true],
    [100, 4, 0.066, false],
    [116, 2, 0.1, true],
  ];
  for (const [now, readyState, currentTime, examined] of cases) {
    Object.assign(video, { readyState, currentTime });
    const before = r.seen.length;
    const during = await win.frame(now, () => r.seen.length - before);
    assert.equal(r.seen.length - before, examined ? 1 : 0, `frame at ${now}`);
    assert.equal(during, examined ? 1 : 0, 'examined inside the animation frame\'s own callback');
    if (examined) assert.deepEqual(r.seen.at(-1), { image: video, now });
  }
  assert.equal(win.callbacks.size, 1, 'always one frame asked for');
  loop.stop();
  assert.equal(win.callbacks.size, 0, 'stop cancels it');
});

test('animation frames with video frame callbacks: one step per presented frame, at its rendering\'s time', async () => {
  const win = fakeWindow();
  const video = presentingVideo(win);
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  video.readyState = 1;
  loop.use(animationFrames(win, video));
  const cases = [
    // rendering time, ready state, a new frame shown, examined
    [16, 1, true, false], // no data yet
    [33, 4, false, true], // the frame presented while there was no data
    [50, 4, false, false], // the video time moved on, the frame did not
    [66, 4, true, true],
    [83, 4, false, false],
    [100, 4, true, true],
    [116, 4, true, true],
    [133, 2, false, false],
    [150, 2, true, true],
  ];
  for (const [now, readyState, presented, examined] of cases) {
    video.readyState = readyState;
    const before = r.seen.length;
    const during = await video.render(now, presented, () => r.seen.length - before);
    assert.equal(r.seen.length - before, examined ? 1 : 0, `rendering at ${now}`);
    assert.equal(during, examined ? 1 : 0, 'examined inside that rendering\'s animation frame');
    if (examined) assert.deepEqual(r.seen.at(-1), { image: video, now });
    assert.equal(win.callbacks.size, 1, 'always one animation frame asked for');
    assert.equal(video.callbacks.size, 1, 'always one video frame callback asked for');
  }
  loop.stop();
  assert.equal(win.callbacks.size, 0, 'stop cancels the animation frame');
  assert.equal(video.callbacks.size, 0, 'and the video frame callback');
  await video.render(166, true);
  assert.equal(r.seen.length, 5, 'nothing after stop');
});

test('a video frame callback that is never called does not stall the scan: the next animation frame asks for another', async () => {
  const win = fakeWindow();
  const video = presentingVideo(win);
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  loop.use(animationFrames(win, video));
  await video.render(16, true);
  assert.equal(r.seen.length, 1);
  // The preview moves into another window: what was asked for is dropped.
  video.forget();
  await video.render(33, true);
  assert.equal(r.seen.length, 1, 'the frame whose callback was dropped is not told');
  await video.render(50, true);
  assert.equal(r.seen.length, 2, 'the callback asked for again tells the next frame');
  assert.equal(r.seen[1].now, 50);
  loop.stop();
});

test('video frame callbacks that stop coming: after a second of animation frames, a new video time counts, until they come again', async () => {
  const win = fakeWindow();
  const video = presentingVideo(win);
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  loop.use(animationFrames(win, video));
  let now = 0;
  await video.render((now += 16), true);
  assert.equal(r.seen.length, 1);
  // From here no callback is ever called, though the video goes on.
  video.requestVideoFrameCallback = () => 0;
  video.callbacks.clear();
  for (let i = 1; i < stillFrames; i++) await video.render((now += 16), true);
  assert.equal(r.seen.length, 1, 'nothing while the callbacks may still come');
  await video.render((now += 16), true);
  await video.render((now += 16), true);
  assert.equal(r.seen.length, 3, 'then each new video time');
  loop.stop();
});

test('a frame presented while the step waits is examined at the next animation frame, once', async () => {
  const win = fakeWindow();
  const video = presentingVideo(win);
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  loop.use(animationFrames(win, video));
  r.hold();
  await video.render(16, true);
  assert.equal(r.seen.length, 1);
  // Two frames come while the step waits (for a reply); animation frames meanwhile.
  await video.render(33, true);
  await video.render(50, false);
  await video.render(66, true);
  assert.equal(r.seen.length, 1, 'nothing taken while the step waits');
  r.release();
  await turn();
  await video.render(83, false);
  assert.equal(r.seen.length, 2);
  assert.equal(r.seen[1].now, 83);
  for (const now of [100, 116, 133]) await video.render(now, false);
  assert.equal(r.seen.length, 2, 'the newest frame is examined once, not again');
  await video.render(150, true);
  assert.equal(r.seen.length, 3);
  assert.equal(r.most, 1);
  assert.deepEqual(r.failures, []);
  loop.stop();
});

test('switching to the camera track and back: each frame to the step once, from the source in use only', async () => {
  const { win, video, cam, r, loop } = rig();
  let clock = 1000;
  loop.use(animationFrames(win, video));
  video.currentTime = 0.1;
  await win.frame(900);
  assert.equal(r.seen.length, 1);

  const camera = trackFrames(cam.Processor, cam.track, () => clock);
  loop.use(camera.source());
  assert.equal(win.callbacks.size, 0, 'no animation frame asked for any more');
  assert.equal(cam.made.length, 1);
  assert.equal(cam.made[0].init.maxBufferSize, 1, 'the processor keeps only the newest frame');
  assert.equal(cam.made[0].init.track, cam.tracks[0], 'it reads a clone of the track, not the preview\'s');
  for (let i = 0; i < 3; i++) {
    clock += 33;
    const frame = await cam.deliver();
    assert.equal(r.seen.at(-1).image, frame);
    assert.equal(r.seen.at(-1).now, clock);
    assert.ok(frame.closed, 'closed once the step returned');
  }
  video.currentTime = 0.2;
  await win.frame(1100);
  assert.equal(r.seen.length, 4, 'animation frames examine nothing meanwhile');

  loop.use(animationFrames(win, video));
  assert.ok(!cam.made[0].reader.cancelled && !cam.tracks[0].stopped, 'the processor stays, only its source ends');
  const late = await cam.deliver();
  assert.ok(late.closed, 'the frame of the read still pending at the switch is closed unseen');
  assert.equal(cam.made[0].reader.waiting, null, 'and nothing is read after it');
  const waiting = await cam.deliver();
  assert.ok(!waiting.closed, 'a frame waits in the processor, unread');
  video.currentTime = 0.3;
  await win.frame(1200);
  assert.equal(r.seen.length, 5);
  assert.equal(r.seen.at(-1).image, video);

  // Back to the track: the same processor; the frame that waited there is
  // older than the time since the last one examined, and is passed over.
  clock += 400;
  loop.use(camera.source());
  await turn();
  assert.equal(cam.made.length, 1, 'one processor for every switch');
  assert.ok(waiting.closed, 'the frame that waited is closed');
  assert.equal(r.seen.length, 5, 'unexamined');
  const fresh = await cam.deliver(waiting.timestamp + 33333);
  assert.equal(r.seen.at(-1).image, fresh);
  assert.equal(r.seen.length, 6);

  loop.stop();
  camera.stop();
  assert.ok(cam.made[0].reader.cancelled && cam.tracks[0].stopped, 'stop cancels the reader and stops the clone');
  assert.ok(cam.frames.every((f) => f.closed), 'every camera frame closed');
  assert.equal(r.most, 1);
  assert.deepEqual(r.failures, []);
});

test('timestamps always increase, also when the clock stands still or across a switch', async () => {
  const { win, video, cam, r, loop } = rig();
  // A clock that stands still, goes back, then jumps ahead.
  let clock;
  loop.use(trackFrames(cam.Processor, cam.track, () => clock).source());
  for (const reading of [500, 500, 500, 400, 600]) {
    clock = reading;
    await cam.deliver();
  }
  // Animation frames stamped earlier than the last camera frame.
  loop.use(animationFrames(win, video));
  await turn();
  for (const [now, t] of [[550, 0.1], [650, 0.2]]) {
    video.currentTime = t;
    await win.frame(now);
  }
  const stamps = r.seen.map((s) => s.now);
  assert.equal(stamps.length, 7);
  for (let i = 1; i < stamps.length; i++) assert.ok(micro(stamps[i]) > micro(stamps[i - 1]), `stamp ${i}: ${stamps[i - 1]} then ${stamps[i]}`);
  assert.equal(stamps[0], 500);
  assert.equal(stamps[4], 600, 'a clock ahead of the last stamp is taken as it is');
  assert.equal(stamps[6], 650);
  loop.stop();
});

test('each timestamp names a later whole microsecond than the one before, as the detector reads it', async () => {
  const cases = [
    // what, clock readings (ms), the readings taken as they are
    ['a clock that stands still', [500, 500, 500, 500], [500]],
    ['a clock that goes back', [500, 400, 300, 600], [500, 600]],
    ['steps of less than a microsecond', [500, 500.0004, 500.0009, 500.0012, 500.01], [500, 500.01]],
    ['a clock on a 0.1 ms grid that stands still', [1234.5, 1234.5, 1234.6, 1234.6, 1234.6, 1234.7], [1234.5, 1234.6, 1234.7]],
    ['a large clock', [86400000.1, 86400000.1, 86400000.1], [86400000.1]],
  ];
  for (const [what, readings, kept] of cases) {
    const { cam, r, loop } = rig();
    let clock;
    const camera = trackFrames(cam.Processor, cam.track, () => clock);
    loop.use(camera.source());
    for (const reading of readings) {
      clock = reading;
      await cam.deliver(0);
    }
    const stamps = r.seen.map((s) => s.now);
    assert.equal(stamps.length, readings.length, what);
    for (let i = 1; i < stamps.length; i++) {
      assert.ok(micro(stamps[i]) > micro(stamps[i - 1]), `${what}: ${stamps[i - 1]} then ${stamps[i]}`);
    }
    assert.deepEqual(stamps.filter((s, i) => s === readings[i]), kept, `${what}: readings that name a later microsecond are kept`);
    loop.stop();
    camera.stop();
  }
});

test('while a step waits, no frame is taken, a switch starts no second step, and the newest frame comes next', async () => {
  const { win, video, cam, r, loop } = rig();
  const camera = trackFrames(cam.Processor, cam.track, () => 0);
  loop.use(camera.source());
  r.hold();
  const first = await cam.deliver();
  assert.ok(first.closed, 'the frame is closed while the step still waits (for a reply)');
  const dropped = [await cam.deliver(), await cam.deliver()];
  const newest = await cam.deliver();
  assert.equal(r.seen.length, 1, 'nothing taken while the step waits');
  assert.ok(dropped.every((f) => f.closed), 'older frames are dropped');
  r.release();
  await turn();
  assert.equal(r.seen.length, 2);
  assert.equal(r.seen[1].image, newest, 'the newest frame is taken next');

  // A switch while a step waits: the new source waits its turn.
  r.hold();
  await cam.deliver();
  assert.equal(r.running, 1);
  loop.use(animationFrames(win, video));
  loop.use(camera.source());
  const during = await cam.deliver();
  assert.equal(r.seen.length, 3, 'still the one step');
  r.release();
  await turn();
  assert.equal(r.seen.length, 4);
  assert.equal(r.seen[3].image, during);
  assert.equal(r.most, 1, 'never two steps at once');
  assert.ok(cam.frames.every((f) => f.closed));
  loop.stop();
  camera.stop();
});

test('a frame taken in while the step before ran is passed over for the next, once per frame asked for', async () => {
  const cases = [
    // what, the first step's time (ms), timestamps (µs) of the frames that
    // come while it runs, then of those after it; which are examined after
    // the first
    ['came during the step', 70, [33000, 66000], [100000], [100000]],
    ['came after the step', 20, [], [33000, 66000], [33000, 66000]],
    ['the step took no time (a paused clock)', 0, [33000], [66000], [33000, 66000]],
    ['a step that waited long for a reply', 900, [800000, 833000], [933000], [933000]],
    ['timestamps that stand still', 10, [0], [0, 0], [0, 0]],
  ];
  for (const [what, busy, during, after, examined] of cases) {
    const { cam, r, loop } = rig();
    let clock = 1000;
    loop.use(trackFrames(cam.Processor, cam.track, () => clock).source());
    r.hold();
    await cam.deliver(0);
    for (const t of during) await cam.deliver(t);
    clock += busy;
    r.release();
    await turn();
    // The steps after it take no time.
    for (const t of after) {
      clock += 33;
      await cam.deliver(t);
    }
    assert.deepEqual(r.seen.slice(1).map((s) => s.image.timestamp), examined, what);
    assert.ok(cam.frames.every((f) => f.closed), `${what}: every frame closed`);
    loop.stop();
  }
});

test('a step that throws, or whose wait fails, still has its frame closed and ends the loop', async () => {
  for (const how of ['throws', 'rejects']) {
    const cam = fakeCamera();
    const failures = [];
    let steps = 0;
    const loop = pacer(() => {
      steps += 1;
      if (how === 'throws') throw new Error('detector failure');
      return Promise.reject(new Error('request failed'));
    }, (e) => failures.push(e.message));
    const camera = trackFrames(cam.Processor, cam.track, () => 0);
    loop.use(camera.source());
    const frame = await cam.deliver();
    assert.ok(frame.closed, `${how}: the frame is closed`);
    assert.deepEqual(failures, [how === 'throws' ? 'detector failure' : 'request failed'], how);
    assert.equal(cam.made[0].reader.waiting, null, `${how}: nothing more is read`);
    await cam.deliver();
    assert.equal(steps, 1, `${how}: no step after the failure`);
    // The page's stop, which the failure leads to.
    camera.stop();
    assert.ok(cam.made[0].reader.cancelled && cam.tracks[0].stopped, `${how}: the reader is cancelled`);
    assert.ok(cam.frames.every((f) => f.closed));
  }
});

test('stop cancels whichever source is in use, also one given after it, and no step follows', async () => {
  for (const from of ['animation', 'track']) {
    const { win, video, cam, r, loop } = rig();
    const camera = trackFrames(cam.Processor, cam.track, () => 0);
    loop.use(from === 'track' ? camera.source() : animationFrames(win, video));
    loop.stop();
    assert.equal(win.callbacks.size, 0, `${from}: no animation frame pending`);
    if (from === 'track') {
      assert.ok(await cam.deliver().then((f) => f.closed), 'the pending read\'s frame is closed unseen');
      assert.equal(cam.made[0].reader.waiting, null, 'nothing more is read');
    }
    video.currentTime = 1;
    await win.frame(100);
    loop.use(camera.source());
    await turn();
    assert.equal(cam.made[0].reader.waiting, null, `${from}: a source given after stop reads nothing`);
    camera.stop();
    assert.ok(cam.made[0].reader.cancelled && cam.tracks[0].stopped, 'reader cancelled, clone stopped');
    await cam.deliver();
    assert.equal(r.seen.length, 0, `${from}: no step after stop`);
    assert.ok(cam.frames.every((f) => f.closed));
  }
});

test('a stop while a step waits: no step after it', async () => {
  const cam = fakeCamera();
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  loop.use(trackFrames(cam.Processor, cam.track, () => 0).source());
  r.hold();
  await cam.deliver();
  loop.stop();
  r.release();
  await turn();
  await cam.deliver();
  assert.equal(r.seen.length, 1);
  assert.deepEqual(r.failures, []);
});

test('the float opened and closed again and again: one processor, nothing read while closed, every frame closed', async () => {
  const { win, video, cam, r, loop } = rig();
  let clock = 0;
  const camera = trackFrames(cam.Processor, cam.track, () => clock);
  loop.use(animationFrames(win, video));
  const cases = [
    // frames while open, whether the float closes in the middle of a step,
    // frames that come while it is closed
    [3, false, 0],
    [1, false, 2],
    [2, true, 1],
    [0, false, 3],
    [4, true, 0],
    [1, false, 5],
  ];
  for (const [i, [open, midStep, closed]] of [...cases, ...cases, ...cases].entries()) {
    clock += 500;
    const before = r.seen.length;
    loop.use(camera.source());
    await turn();
    // A frame may wait from while it was closed: passed over, never examined.
    for (let k = 0; k < open; k++) {
      clock += 33;
      await cam.deliver(clock * 1000);
    }
    assert.equal(r.seen.length - before, open, `opening ${i}: each new frame examined`);
    if (midStep) {
      r.hold();
      clock += 33;
      await cam.deliver(clock * 1000);
      loop.use(animationFrames(win, video));
      r.release();
      await turn();
    } else {
      loop.use(animationFrames(win, video));
    }
    const reads = cam.made[0].reader.waiting !== null;
    // Stamped as if taken long ago, so that an ask still standing would
    // pass them over and read on.
    for (let k = 0; k < closed; k++) {
      clock += 33;
      await cam.deliver(k);
      assert.equal(cam.made[0].reader.waiting, null, `closing ${i}: no read after the one pending`);
    }
    assert.ok(!reads || closed === 0 || cam.frames.at(-closed).closed, `closing ${i}: the pending read's frame is closed unseen`);
  }
  assert.equal(cam.made.length, 1, 'one processor for all the openings');
  assert.ok(!cam.made[0].reader.cancelled && !cam.tracks[0].stopped);
  assert.equal(r.most, 1);
  assert.deepEqual(r.failures, []);
  const stamps = r.seen.map((s) => s.now);
  for (let i = 1; i < stamps.length; i++) assert.ok(stamps[i] > stamps[i - 1], `stamp ${i} increases`);
  loop.stop();
  camera.stop();
  assert.ok(cam.frames.every((f) => f.closed), 'every camera frame closed');
  assert.ok(cam.made[0].reader.cancelled && cam.tracks[0].stopped);
});

test('reopened before the read pending at the close has brought its frame: that read serves the new source', async () => {
  const { win, video, cam, r, loop } = rig();
  let clock = 1000;
  const camera = trackFrames(cam.Processor, cam.track, () => clock);
  loop.use(camera.source());
  await cam.deliver(1_000_000);
  assert.equal(r.seen.length, 1);
  loop.use(animationFrames(win, video));
  clock += 100;
  loop.use(camera.source());
  clock += 33;
  const next = await cam.deliver(1_133_000);
  assert.equal(r.seen.length, 2, 'the frame after the reopening is examined');
  assert.equal(r.seen[1].image, next);
  assert.equal(cam.made[0].reader.waiting !== null, true, 'and one read is pending again, no more');
  loop.stop();
  camera.stop();
  assert.ok(cam.frames.every((f) => f.closed));
});

test('a processor whose stream ends hands the loop no frame; its later sources end at once', async () => {
  const { cam, r, loop } = rig();
  const camera = trackFrames(cam.Processor, cam.track, () => 0);
  const ends = [];
  loop.use(camera.source());
  // The track ended: the stream reports done.
  cam.made[0].reader.waiting({ done: true });
  await turn();
  assert.equal(r.seen.length, 0);
  camera.source().next((got) => ends.push(got));
  assert.deepEqual(ends, [null]);
  loop.stop();
  camera.stop();
});

test('a watched source counts its frames and how long the one asked for has been awaited', async () => {
  let clock = 0;
  const asks = [];
  let cancelled = 0;
  const source = watched({ next: (deliver) => asks.push(deliver), cancel: () => { cancelled += 1; } }, () => clock);
  const got = [];
  assert.equal(source.waited(), 0, 'nothing asked');
  source.next((frame) => got.push(frame));
  clock = 400;
  assert.equal(source.waited(), 400);
  clock = 1500;
  assert.equal(source.waited(), 1500);
  asks[0]({ image: 'a' });
  assert.deepEqual([source.frames, source.waited()], [1, 0], 'delivered: one frame, nothing awaited');
  source.next((frame) => got.push(frame));
  clock = 1600;
  assert.equal(source.waited(), 100);
  asks[1](null);
  assert.deepEqual([source.frames, source.waited()], [1, 0], 'an end is no frame');
  source.next(() => {});
  source.cancel();
  assert.deepEqual([source.waited(), cancelled], [0, 1], 'cancelled: nothing awaited');
  assert.deepEqual(got, [{ image: 'a' }, null]);
});

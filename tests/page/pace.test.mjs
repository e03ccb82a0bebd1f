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

// A preview as chromium's video element plays a camera stream: its current
// time moves on at every animation frame, whether a camera frame came or
// not. render() runs one rendering of win: with a new camera frame (at
// mediaTime, seconds), the decoded count moves on and the video's frame
// callbacks run (unless stuck, as a video whose callbacks were lost), before
// the animation frames, as the browser does. counts: false for a browser
// that tells no decoded count, callbacks: false for one without callbacks.
function cameraVideo(win, { counts = true, callbacks = true } = {}) {
  const video = {
    readyState: 4,
    currentTime: 0,
    presentedFrames: 0,
    decoded: 0,
    stuck: false,
    callbacks: new Map(),
    handles: 0,
    async render(now, mediaTime, seen) {
      video.currentTime += 0.016;
      if (mediaTime !== undefined) {
        video.decoded += 1;
        if (!video.stuck) {
          video.presentedFrames += 1;
          const due = [...video.callbacks.values()];
          video.callbacks.clear();
          for (const cb of due) cb(now, { presentedFrames: video.presentedFrames, mediaTime });
        }
      }
      return win.frame(now, seen);
    },
  };
  if (counts) video.getVideoPlaybackQuality = () => ({ totalVideoFrames: video.decoded });
  if (callbacks) {
    video.requestVideoFrameCallback = (cb) => {
      video.handles += 1;
      video.callbacks.set(video.handles, cb);
      return video.handles;
    };
    video.cancelVideoFrameCallback = (handle) => {
      video.callbacks.delete(handle);
    };
  }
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

// A loop over fakes: a window, a ready video that tells its decoded frames
// (a new frame: decoded += 1), a camera and a recorded step.
function rig() {
  const r = recorder();
  const video = {
    readyState: 4, currentTime: 0, decoded: 0, getVideoPlaybackQuality: () => ({ totalVideoFrames: video.decoded }),
  };
  return { win: fakeWindow(), video, cam: fakeCamera(), r, loop: pacer(r.step, r.failed) };
}

test('animation frames: a frame is new on evidence that one came, never on a moving video time alone', async () => {
  const cases = [
    // what the browser tells, each rendering: [time, ready state, a camera
    // frame's media time (s) or none]; examined, each its frame's time given
    // to the step (ms): the rendering's where there is no media time
    ['callbacks and the count', { counts: true, callbacks: true }, [
      [16, 1, 0], // no data yet
      [33, 4], // the frame that came while there was none
      [50, 4], // the video time moved on, no frame came
      [66, 4, 0.1],
      [83, 4],
      [100, 4, 0.2],
      [116, 4, 0.3],
      [133, 2],
      [150, 2, 0.4],
    ], [33, 133, 233, 333, 433]],
    ['callbacks alone', { counts: false, callbacks: true }, [
      [16, 4, 0], [33, 4], [50, 4, 0.05], [66, 4], [83, 4], [100, 4, 1.05],
    ], [16, 66, 1066]],
    ['the count alone', { counts: true, callbacks: false }, [
      [16, 1, 0], [33, 4], [50, 4], [66, 4, 0.1], [83, 4], [100, 4, 0.2], [116, 4, 0.3],
    ], [33, 66, 100, 116]],
    ['neither: nothing tells a frame', { counts: false, callbacks: false }, [
      [16, 4, 0], [33, 4, 0.1], [50, 4, 0.2],
    ], []],
  ];
  for (const [what, tells, renderings, examined] of cases) {
    const win = fakeWindow();
    const video = cameraVideo(win, tells);
    const r = recorder();
    const loop = pacer(r.step, r.failed);
    loop.use(animationFrames(win, video));
    for (const [now, readyState, mediaTime] of renderings) {
      video.readyState = readyState;
      const before = r.seen.length;
      const during = await video.render(now, mediaTime, () => r.seen.length - before);
      assert.equal(during, r.seen.length - before, `${what}: examined inside the animation frame's own callback`);
      assert.ok(r.seen.length - before <= 1, `${what}: one step a rendering at most`);
    }
    assert.deepEqual(r.seen.map((x) => Math.round(x.now)), examined, what);
    assert.ok(r.seen.every((x) => x.image === video), what);
    assert.equal(win.callbacks.size, 1, `${what}: always one animation frame asked for`);
    if (tells.callbacks) assert.equal(video.callbacks.size, 1, `${what}: one video frame callback asked for`);
    loop.stop();
    assert.equal(win.callbacks.size, 0, `${what}: stop cancels the animation frame`);
    assert.equal(video.callbacks.size, 0, `${what}: and the video frame callback`);
    await video.render(1000, 9);
    assert.equal(r.seen.length, examined.length, `${what}: nothing after stop`);
  }
});

test('a stalled camera: no frame examined however long the video time runs on, and the next frame is', async () => {
  for (const tells of [{ counts: true, callbacks: true }, { counts: true, callbacks: false }, { counts: false, callbacks: true }]) {
    const win = fakeWindow();
    const video = cameraVideo(win, tells);
    const r = recorder();
    const loop = pacer(r.step, r.failed);
    loop.use(animationFrames(win, video));
    let now = 0;
    for (let i = 0; i < 3; i++) await video.render((now += 33), i * 0.033);
    assert.equal(r.seen.length, 3);
    // 2.5 s at 144 Hz without a camera frame.
    for (let i = 0; i < 360; i++) await video.render((now += 6.94));
    assert.equal(r.seen.length, 3, `${JSON.stringify(tells)}: nothing examined while no frame comes`);
    await video.render((now += 7), 2.6);
    assert.equal(r.seen.length, 4, 'the next frame is examined');
    loop.stop();
  }
});

test('video frame callbacks that stop and come back: the decoded count tells frames meanwhile, and no frame is examined twice', async () => {
  const win = fakeWindow();
  const video = cameraVideo(win);
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  loop.use(animationFrames(win, video));
  let now = 0;
  let media = 0;
  // A 10 frames/s camera, its frames on the renderings of a 60 Hz display.
  const run = async (frames) => {
    for (let i = 0; i < frames * 6; i++) {
      now += 16.7;
      await video.render(now, i % 6 === 0 ? (media += 0.1) : undefined);
    }
  };
  await run(5);
  assert.equal(r.seen.length, 5, 'one step per frame by the callbacks');
  // The callbacks are lost: until the count has moved on by stillFrames
  // with none, nothing is examined; then each decoded frame is.
  video.stuck = true;
  await run(stillFrames - 1);
  assert.equal(r.seen.length, 5, 'nothing while the callbacks may still come');
  await run(6);
  const byCount = r.seen.length - 5;
  assert.ok(byCount >= 6 && byCount <= 7, `each frame by the count: ${byCount}`);
  // They come back with a frame already examined by the count (its
  // callback late), then with new ones.
  video.stuck = false;
  const before = r.seen.length;
  const due = [...video.callbacks.values()];
  video.callbacks.clear();
  for (const cb of due) cb(now, { presentedFrames: (video.presentedFrames += 1), mediaTime: media });
  for (let i = 0; i < 5; i++) await video.render((now += 16.7));
  assert.equal(r.seen.length, before, 'the frame the count examined is not examined again');
  await run(4);
  assert.equal(r.seen.length, before + 4, 'then each frame once, by the callbacks');
  const times = r.seen.map((x) => x.now);
  for (let i = 1; i < times.length; i++) assert.ok(times[i] > times[i - 1], `time ${i} increases`);
  assert.ok(Math.abs(times.at(-1) - times.at(-2) - 100) < 1e-6, 'by the frames\' media time again');
  loop.stop();
});

test('a frame presented while the step waits is examined at the next animation frame, once', async () => {
  const win = fakeWindow();
  const video = cameraVideo(win);
  const r = recorder();
  const loop = pacer(r.step, r.failed);
  loop.use(animationFrames(win, video));
  r.hold();
  await video.render(16, 0);
  assert.equal(r.seen.length, 1);
  // Two frames come while the step waits (for a reply); animation frames meanwhile.
  await video.render(33, 0.033);
  await video.render(50);
  await video.render(66, 0.066);
  assert.equal(r.seen.length, 1, 'nothing taken while the step waits');
  r.release();
  await turn();
  await video.render(83);
  assert.equal(r.seen.length, 2);
  assert.equal(r.seen[1].now, 16 + 66, 'at the newest frame\'s own time');
  for (const now of [100, 116, 133]) await video.render(now);
  assert.equal(r.seen.length, 2, 'the newest frame is examined once, not again');
  await video.render(150, 0.1);
  assert.equal(r.seen.length, 3);
  assert.equal(r.most, 1);
  assert.deepEqual(r.failures, []);
  loop.stop();
});

test('switching to the camera track and back: each frame to the step once, from the source in use only', async () => {
  const { win, video, cam, r, loop } = rig();
  let clock = 1000;
  loop.use(animationFrames(win, video));
  video.decoded += 1;
  await win.frame(900);
  assert.equal(r.seen.length, 1);

  const camera = trackFrames(cam.Processor, cam.track, () => clock);
  loop.use(camera.source());
  assert.equal(win.callbacks.size, 0, 'no animation frame asked for any more');
  assert.equal(cam.made.length, 1);
  assert.equal(cam.made[0].init.maxBufferSize, 1, 'the processor keeps only the newest frame');
  assert.equal(cam.made[0].init.track, cam.tracks[0], 'it reads a clone of the track, not the preview\'s');
  let first;
  for (let i = 0; i < 3; i++) {
    clock += 33;
    const frame = await cam.deliver();
    first ??= frame;
    assert.equal(r.seen.at(-1).image, frame);
    // The track's clock laid on the scan's time at its first frame.
    assert.equal(r.seen.at(-1).now, 1033 + (frame.timestamp - first.timestamp) / 1000);
    assert.ok(frame.closed, 'closed once the step returned');
  }
  video.decoded += 1;
  await win.frame(1100);
  assert.equal(r.seen.length, 4, 'animation frames examine nothing meanwhile');

  loop.use(animationFrames(win, video));
  assert.ok(!cam.made[0].reader.cancelled && !cam.tracks[0].stopped, 'the processor stays, only its source ends');
  const late = await cam.deliver();
  assert.ok(late.closed, 'the frame of the read still pending at the switch is closed unseen');
  assert.equal(cam.made[0].reader.waiting, null, 'and nothing is read after it');
  const waiting = await cam.deliver();
  assert.ok(!waiting.closed, 'a frame waits in the processor, unread');
  video.decoded += 1;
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

// A source that hands out the frames given, one a turn: [now, time] (time
// in ms on the clock named, or undefined: none), then nothing.
function scripted(frames, clock = 'own') {
  let i = 0;
  let cancelled = false;
  return {
    next(deliver) {
      setImmediate(() => {
        if (cancelled || i === frames.length) return;
        const [now, time] = frames[i++];
        deliver({
          image: { now, time }, now, time, clock, release() {},
        });
      });
    },
    cancel() { cancelled = true; },
    done: () => i === frames.length,
  };
}

test('the scan\'s time: each clock laid on from its first frame, the steps its own, always a later microsecond', async () => {
  const cases = [
    // what, the sources in turn (frames [now, own time], clock), the times
    // given to the step (ms, to the microsecond; "+" the next microsecond
    // after the one before)
    ['a camera clock of its own origin follows the rendering\'s at its first frame',
      [[[[1000, 5], [1010, 105], [1500, 205]], 'track']], [1000, 1100, 1200]],
    ['a frame whose own time stands still changes nothing; one that goes back starts the clock again',
      [[[[1000, 5], [1010, 5], [1020, 105], [1030, 105], [1040, 50], [1050, 150]], 'track']], [1000, 1100, '+', 1200]],
    ['a switch: the next clock from its first frame\'s rendering, or just after the last stamp',
      [[[[1000, 0], [1010, 200]], 'track'], [[[1100, 7], [1150, 57]], 'media'], [[[1300, undefined], [1316, undefined]], 'render']],
      [1000, 1200, '+', 1250, 1300, 1316]],
    ['the rendering\'s clock alone: every frame, however its time stands', [[[[500, undefined], [500, undefined], [400, undefined], [600, undefined]], 'render']],
      [500, '+', '+', 600]],
    ['steps of less than a microsecond', [[[[0, 500], [1, 500.0004], [2, 500.0009], [3, 500.0012], [4, 500.01]], 'track']],
      [0, '+', '+', '+', 0.01]],
    ['a large clock', [[[[86400000.1, 1], [86400000.1, 2], [86400000.1, 3]], 'track']], [86400000.1, 86400001.1, 86400002.1]],
  ];
  for (const [what, sources, expected] of cases) {
    const r = recorder();
    const loop = pacer(r.step, r.failed);
    for (const [frames, clock] of sources) {
      const source = scripted(frames, clock);
      loop.use(source);
      while (!source.done()) await turn();
      await turn();
    }
    loop.stop();
    const stamps = r.seen.map((x) => x.now);
    for (let i = 1; i < stamps.length; i++) assert.ok(micro(stamps[i]) > micro(stamps[i - 1]), `${what}: ${stamps[i - 1]} then ${stamps[i]}`);
    const named = stamps.map((t, i) => (expected[i] === '+' && micro(t) === micro(stamps[i - 1]) + 1 ? '+' : Math.round(t * 1000) / 1000));
    assert.deepEqual(named, expected, what);
  }
});

test('a stalled track, then frames again: the time steps by the camera\'s own, the stall included', async () => {
  const { cam, r, loop } = rig();
  let clock = 1000;
  const camera = trackFrames(cam.Processor, cam.track, () => clock);
  loop.use(camera.source());
  for (const [after, timestamp] of [[0, 7_000_000], [500, 7_500_000], [2500, 10_000_000], [40, 10_033_000]]) {
    clock += after;
    await cam.deliver(timestamp);
  }
  assert.deepEqual(r.seen.map((x) => Math.round(x.now)), [1000, 1500, 4000, 4033]);
  loop.stop();
  camera.stop();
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
    ['timestamps that stand still, then move', 10, [0], [0, 0, 33000], [33000]],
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
    video.decoded += 1;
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

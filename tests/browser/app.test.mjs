// The page controller in Debian's chromium against the real host, driven
// through the page harness (tests/lib/page-harness.mjs): the hand-tracking
// library replaced by a scripted stand-in, the camera chromium's fake device,
// time Playwright's clock stepped one examined video frame at a time, and the
// heartbeat's ticks posted by the test (unless a test asks for the real one).
//
// REVAZOV_EXE: the host binary (its embedded tree carries the page under test).
import assert from 'node:assert/strict';
import { pose } from '../lib/hands.mjs';
import { EPOCH, ended, isHeartbeat, pageSuite, statusText, until } from '../lib/page-harness.mjs';

const {
  stopped: STOPPED, loading: LOADING, ready: READY, done: DONE, notInFront: NOT_IN_FRONT,
  unavailable: UNAVAILABLE, hostGone: HOST_GONE, interrupted: INTERRUPTED, startFailed: START_FAILED,
  exited: EXITED,
} = statusText;

const one = pose(1);
const two = pose(2);
const four = pose(4);
const open = pose(5);
const none = null;

const { withPage } = pageSuite();

withPage('on load the token is taken from the address and removed from it', async (h, host) => {
  assert.equal(h.page.url(), `${host.origin}/`);
  assert.equal(await h.page.evaluate(() => location.hash), '');
  assert.equal(await h.page.evaluate(() => history.length), h.historyAtLoad, 'the address is replaced, not pushed');
  assert.deepEqual(await h.buttons(), { start: false, stop: true });
  // The token still goes with every action.
  await h.page.selectOption('#mode', 'media');
  await h.start();
  await h.hold(none, 350);
  await h.hold(open, 800, { fires: 'play' });
  const headers = await h.controls()[0].request.allHeaders();
  assert.equal(headers['x-revazov-session'], host.token);
  assert.equal(headers.origin, host.origin);
});

withPage('start opens the camera and creates the detector as configured', async (h) => {
  await h.page.click('#start');
  await h.waitStatus(READY);
  assert.deepEqual(await h.buttons(), { start: true, stop: false });
  const calls = await h.standin((s) => s.calls);
  assert.deepEqual(calls.slice(0, 3), [
    { call: 'forVisionTasks', basePath: '/wasm' },
    {
      call: 'createFromOptions', id: 1,
      fileset: { wasmLoaderPath: '/wasm/vision_wasm_internal.js', wasmBinaryPath: '/wasm/vision_wasm_internal.wasm' },
      options: { baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' }, runningMode: 'VIDEO', numHands: 1 },
    },
    { call: 'created', id: 1 },
  ]);
  const track = await h.page.evaluate(() => {
    const [t] = document.querySelector('video').srcObject.getTracks();
    const { width, height } = t.getSettings();
    return { kind: t.kind, width, height, count: document.querySelector('video').srcObject.getTracks().length };
  });
  assert.deepEqual(track, { kind: 'video', width: 640, height: 480, count: 1 });

  // Each examined frame runs one detection, stamped with the frame's time.
  const t0 = await h.now();
  for (const gap of [16, 33, 50]) assert.equal(await h.frame(gap, none), 1);
  const stamps = (await h.standin((s) => s.calls))
    .filter((c) => c.call === 'detectForVideo').map((c) => c.timestamp);
  assert.deepEqual(stamps, [t0 + 16, t0 + 49, t0 + 99]);
});

withPage('a frame whose video time has not advanced is skipped', async (h) => {
  await h.start();
  assert.equal(await h.frame(16, none), 1);
  // A paused preview shows no new frame, so animation frames find nothing to examine.
  await h.page.evaluate(() => document.querySelector('video').pause());
  // The camera may have moved on once before the pause took hold.
  await h.page.clock.fastForward(100);
  const paused = await h.page.evaluate(() => document.querySelector('video').currentTime);
  for (let i = 0; i < 5; i++) {
    const before = await h.standin((s) => s.detections);
    await h.page.clock.fastForward(100);
    assert.equal(await h.standin((s) => s.detections), before);
  }
  assert.equal(await h.page.evaluate(() => document.querySelector('video').currentTime), paused);
  await h.page.evaluate(() => document.querySelector('video').play());
  assert.equal(await h.frame(100, none), 1, 'examined again once the video moves on');
  const times = (await h.standin((s) => s.calls)).filter((c) => c.call === 'detectForVideo').map((c) => c.videoTime);
  assert.equal(new Set(times).size, times.length, 'no video time examined twice');
});

withPage('a pose held 790 ms sends nothing; 800 ms sends once; longer sends nothing more', async (h) => {
  await h.start();
  await h.hold(none, 400);
  await h.hold(two, 790);
  await h.hold(none, 100);
  await h.hold(two, 800, { fires: 'next' });
  // No slideshow window is in front on the test display.
  assert.equal(await h.status(), NOT_IN_FRONT);
  await h.hold(two, 2000, { lead: 100 });
  assert.deepEqual(await h.sent(), ['next']);
});

withPage('the latch re-opens after 350 ms without an action, not after 300 ms', async (h) => {
  await h.start();
  await h.hold(two, 800, { fires: 'next' });
  await h.hold(none, 300);
  await h.hold(two, 1500);
  await h.hold(none, 350);
  await h.hold(two, 800, { fires: 'next' });
  // Lowered on frames 50 ms apart, the 350 ms are counted between frames too.
  await h.hold(none, 340, { gap: 20 });
  await h.hold(two, 1000, { lead: 20 });
  await h.hold(none, 350, { gap: 50 });
  await h.hold(one, 800, { fires: 'previous' });
  assert.deepEqual(await h.sent(), ['next', 'next', 'previous']);
});

withPage('going from one pose straight to another fires nothing until the hand is lowered', async (h) => {
  await h.start();
  await h.hold(one, 800, { fires: 'previous' });
  await h.hold(two, 1500);
  await h.hold(one, 1500);
  await h.hold(two, 1500);
  await h.hold(none, 350);
  await h.hold(two, 800, { fires: 'next' });
});

withPage('four fingers are no action: shown for 350 ms they re-open the latch like a lowered hand', async (h) => {
  await h.start();
  await h.hold(two, 800, { fires: 'next' });
  await h.hold(four, 300);
  await h.hold(two, 1500);
  await h.hold(four, 350);
  await h.hold(two, 800, { fires: 'next' });
  await h.hold(open, 350);
  await h.hold(one, 800, { fires: 'previous' });
});

withPage('a mode change while holding a pose that acts in both modes waits for the hand to be lowered', async (h) => {
  await h.start();
  await h.hold(two, 500);
  await h.page.selectOption('#mode', 'volume');
  await h.hold(two, 1500);
  await h.hold(none, 300);
  await h.hold(two, 1000);
  await h.hold(none, 350);
  await h.hold(two, 800, { fires: 'up' });
  assert.equal(await h.status(), DONE);
});

withPage('a mode change after a pose of 350 ms that does not act in the new mode opens the latch at once', async (h) => {
  await h.start();
  await h.hold(two, 800, { fires: 'next' });
  await h.page.selectOption('#mode', 'media');
  // Two fingers mean nothing in media mode; the pose began long ago, so the
  // latch opens on this frame, and the open hand fires without lowering.
  await h.hold(two, 0);
  await h.hold(open, 780, { lead: 20 });
  await h.hold(open, 0, { lead: 20, fires: 'play' });
  assert.equal(await h.status(), DONE);
});

withPage('a mode change after a pose shorter than 350 ms keeps the latch until that pose is 350 ms old', async (h) => {
  await h.start();
  await h.hold(none, 400);
  await h.hold(two, 200);
  await h.page.selectOption('#mode', 'media');
  // 300 ms after the first two-finger frame: still closed, so the open hand
  // that follows becomes a candidate that cannot fire.
  await h.hold(two, 0, { lead: 100 });
  await h.hold(open, 1500, { lead: 20 });
  await h.hold(none, 350);
  await h.hold(open, 800, { fires: 'play' });
});

withPage('a mode change while the camera is off holds back a pose shown at start', async (h) => {
  await h.page.selectOption('#mode', 'volume');
  await h.start();
  await h.hold(two, 1500, { lead: 16 });
  await h.hold(none, 350);
  await h.hold(two, 800, { fires: 'up' });
});

withPage('after a stop the latch is open: a pose shown at start fires 800 ms after its first frame', async (h) => {
  await h.page.selectOption('#mode', 'volume');
  await h.page.selectOption('#mode', 'slides');
  // A stop opens the latch again, and a start leaves it as it was.
  await h.start();
  await h.page.click('#stop');
  await h.waitStatus(STOPPED);
  await h.start();
  await h.hold(two, 780, { lead: 16 });
  await h.hold(two, 0, { lead: 20, fires: 'next' });
});

withPage('stop turns the camera and the detector off; a new start makes new ones', async (h) => {
  await h.start();
  await h.remember();
  await h.hold(none, 200);
  await h.page.click('#stop');
  assert.equal(await h.status(), STOPPED);
  assert.deepEqual(await h.buttons(), { start: false, stop: true });
  assert.ok(await h.cameraOff());
  assert.deepEqual((await h.standin((s) => s.calls)).at(-1), { call: 'close', id: 1 });
  assert.equal(await h.frame(100, two), 0, 'no frame examined after stop');
  await until(() => h.liveWorkers() === 0, 'the heartbeat\'s clock to end');
  assert.equal(h.heartbeats().length, 0, 'no heartbeat after stop');

  await h.start();
  assert.equal((await h.standin((s) => s.calls)).filter((c) => c.call === 'created').length, 2);
  await h.hold(two, 800, { fires: 'next' });
  const detections = (await h.standin((s) => s.calls)).filter((c) => c.call === 'detectForVideo');
  assert.ok(detections.slice(-9).every((c) => c.id === 2), 'the new detector is used');
});

withPage('page-hide stops the camera', async (h) => {
  await h.start();
  await h.remember();
  await h.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
  assert.equal(await h.status(), STOPPED);
  assert.ok(await h.cameraOff());
  assert.deepEqual((await h.standin((s) => s.calls)).at(-1), { call: 'close', id: 1 });
});

withPage('stop while the detector is loading closes it when it arrives', async (h) => {
  await h.set({ holdCreation: true });
  await h.page.click('#start');
  await h.waitStatus(LOADING);
  await h.page.waitForFunction(() => window.standin.pending.length === 1, null, { polling: 5 });
  await h.remember();
  await h.page.click('#stop');
  assert.equal(await h.status(), STOPPED);
  assert.ok(await h.cameraOff());
  await h.page.evaluate(() => window.standin.release());
  await h.page.waitForFunction(() => window.standin.calls.some((c) => c.call === 'close'), null, { polling: 5 });
  const calls = (await h.standin((s) => s.calls)).map((c) => c.call);
  assert.deepEqual(calls, ['forVisionTasks', 'createFromOptions', 'created', 'close']);
  assert.equal(await h.status(), STOPPED);
  assert.deepEqual(await h.buttons(), { start: false, stop: true });
  await h.page.clock.fastForward(3000);
  assert.equal(await h.standin((s) => s.detections), 0, 'recognition did not start');
  assert.equal(h.workers.length, 0, 'no heartbeat was started');
});

withPage('a detector that cannot be created ends the start', async (h) => {
  await h.set({ failCreation: true });
  await h.page.click('#start');
  await h.waitStatus(START_FAILED);
  assert.ok(await h.cameraOff());
  assert.deepEqual(await h.buttons(), { start: false, stop: true });
  assert.equal(h.workers.length, 0, 'no heartbeat was started');
});

withPage('a detector that throws stops recognition', async (h) => {
  await h.start();
  await h.remember();
  await h.hold(none, 200);
  await h.set({ throwOnDetect: true });
  assert.equal(await h.frame(100, two), 1);
  await h.waitStatus(INTERRUPTED);
  assert.ok(await h.cameraOff());
  assert.deepEqual(await h.buttons(), { start: false, stop: true });
  assert.deepEqual((await h.standin((s) => s.calls)).at(-1), { call: 'close', id: 1 });
  assert.equal(await h.frame(100, two), 0);
});

withPage('an action request that fails at the network level stops recognition', async (h) => {
  await h.page.route('**/control', (route) => route.abort('connectionrefused'));
  await h.start();
  await h.remember();
  await h.hold(two, 780);
  assert.equal(await h.frame(20, two), 1);
  await h.waitStatus(INTERRUPTED);
  assert.ok(await h.cameraOff());
});

withPage('each tick of the heartbeat\'s clock asks /alive, without the token', async (h) => {
  await h.start();
  await h.sent();
  assert.equal(h.heartbeats().length, 0, 'no request before the first tick');
  // Each tick's reply is awaited before the next.
  for (let i = 0; i < 3; i++) assert.equal((await h.beat()).status(), 204);
  await h.sent();
  const beats = h.heartbeats();
  assert.equal(beats.length, 3);
  for (const { request } of beats) {
    assert.equal(request.method(), 'GET');
    assert.equal(new URL(request.url()).pathname, '/alive');
    assert.equal((await request.allHeaders())['x-revazov-session'], undefined);
  }
  assert.equal(await h.status(), READY);
});

// A hidden page's own timers are slowed to one a second and less; the
// page's paused clock stands for that here. The worker's clock runs on.
withPage('the heartbeat\'s clock is a worker of its own: it ticks while the page\'s timers stand still', async (h, host) => {
  await h.start();
  await until(() => h.heartbeats().length >= 2, 'two heartbeats');
  assert.equal(await h.status(), READY);
  await host.stop();
  await h.waitStatus(HOST_GONE);
  assert.ok(await h.cameraOff());
  await until(() => h.liveWorkers() === 0, 'the clock to end');
}, { ticker: 'real' });

withPage('the heartbeat failing after the host went away stops recognition', async (h, host) => {
  await h.start();
  await h.remember();
  assert.equal((await h.beat()).status(), 204);
  assert.equal(await h.status(), READY);
  await host.stop();
  const failed = h.page.waitForEvent('requestfailed', isHeartbeat);
  await h.tick();
  await failed;
  await h.waitStatus(HOST_GONE);
  assert.ok(await h.cameraOff());
  assert.deepEqual(await h.buttons(), { start: false, stop: true });
});

withPage('a heartbeat answered outside 2xx stops recognition', async (h) => {
  await h.page.route('**/alive', (route) => route.fulfill({ status: 503, body: 'busy\n' }));
  await h.start();
  await h.tick();
  await h.waitStatus(HOST_GONE);
});

withPage('a heartbeat\'s clock that cannot be loaded stops recognition', async (h) => {
  await h.page.route('**/heartbeat.js', (route) => route.fulfill({ status: 404, body: '' }));
  await h.page.click('#start');
  await h.waitStatus(HOST_GONE);
  assert.ok(await h.cameraOff());
});

withPage('an unanswered heartbeat is abandoned at the second tick after its own; only the first failure acts', async (h) => {
  // The first two heartbeats never get an answer; later ones reach the host.
  const held = [];
  await h.page.route('**/alive', (route) => {
    if (route.request().url().includes('mark=') || held.length >= 2) return route.continue();
    held.push(route);
  });
  await h.start();
  await h.tick();
  await h.tick();
  await until(() => held.length === 2, 'two heartbeats');
  await h.settle();
  assert.equal(await h.status(), READY, 'still waiting one tick (1000 ms) after the first');
  await h.tick();
  await h.waitStatus(HOST_GONE);
  // A new start; the second heartbeat of the old run is abandoned meanwhile.
  await h.start();
  await h.tick();
  await h.hold(none, 500);
  assert.equal(await h.status(), READY, 'the old failure changes nothing');
  await h.page.unroute('**/alive', { behavior: 'ignoreErrors' });
});

withPage('a reload loses the token: actions are refused and shown as unavailable', async (h, host) => {
  await h.page.reload();
  await h.page.clock.pauseAt(EPOCH + 20_000);
  await h.watchStatus();
  assert.equal(h.page.url(), `${host.origin}/`);
  await h.start();
  await h.hold(two, 800, { fires: 'next' });
  assert.equal(await h.status(), UNAVAILABLE);
  assert.equal((await h.controls()[0].request.allHeaders())['x-revazov-session'], '');
  assert.equal(await h.frame(100, two), 1, 'recognition goes on');
  // The exit is refused too, the page still says it exited, and the host runs on.
  await h.page.click('#exit');
  await h.waitStatus(EXITED);
  const exit = h.controls().at(-1);
  assert.equal(exit.request.postData(), 'exit');
  assert.equal((await exit.request.response()).status(), 403);
  const alive = await fetch(`${host.origin}/alive`);
  assert.equal(alive.status, 204);
  assert.equal(host.proc.exitCode, null);
});

withPage('exit with the camera on turns it off, ends the host and says so', async (h, host) => {
  await h.start();
  await h.remember();
  await h.hold(none, 200);
  await h.page.click('#exit');
  await h.waitStatus(EXITED);
  assert.ok(await h.cameraOff());
  assert.deepEqual((await h.standin((s) => s.calls)).at(-1), { call: 'close', id: 1 });
  assert.deepEqual(await h.buttons(), { start: false, stop: true });
  assert.deepEqual(h.controls().map((r) => r.request.postData()), ['exit']);
  assert.deepEqual(await ended(host), { code: 0, signal: null });
});

withPage('exit without the camera ends the host', async (h, host) => {
  await h.page.click('#exit');
  await h.waitStatus(EXITED);
  assert.equal((await h.controls()[0].request.allHeaders())['x-revazov-session'], host.token);
  assert.deepEqual(await ended(host), { code: 0, signal: null });
});

withPage('exit when the host is gone leaves the camera-off text', async (h, host) => {
  await host.stop();
  const failed = h.page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/control');
  await h.page.click('#exit');
  await failed;
  await h.settle();
  assert.equal(await h.status(), STOPPED);
});

withPage('a successful action is shown as done', async (h) => {
  await h.page.selectOption('#mode', 'media');
  await h.start();
  await h.hold(none, 400);
  await h.hold(open, 800, { fires: 'play' });
  assert.equal(await h.status(), DONE);
  assert.equal((await h.controls()[0].request.response()).status(), 204);
});

withPage('a refused slide change (409) asks for the slideshow window', async (h) => {
  await h.start();
  await h.hold(one, 800, { fires: 'previous' });
  assert.equal((await h.controls()[0].request.response()).status(), 409);
  assert.equal(await h.status(), NOT_IN_FRONT);
});

withPage('every other reply is shown as unavailable and recognition goes on', async (h) => {
  const replies = [429, 400, 403, 413, 500, 200, 409, 204];
  const bodies = [];
  await h.page.route('**/control', (route) => {
    bodies.push(route.request().postData());
    const status = replies[bodies.length - 1];
    route.fulfill(status === 204 ? { status } : { status, contentType: 'text/plain; charset=utf-8', body: 'x\n' });
  });
  await h.page.selectOption('#mode', 'volume');
  await h.start();
  const expected = { 429: UNAVAILABLE, 400: UNAVAILABLE, 403: UNAVAILABLE, 413: UNAVAILABLE, 500: UNAVAILABLE, 200: DONE, 409: NOT_IN_FRONT, 204: DONE };
  for (const status of replies) {
    await h.hold(none, 350);
    await h.hold(two, 800, { fires: 'up' });
    assert.equal(await h.status(), expected[status], `reply ${status}`);
  }
  assert.equal(bodies.length, replies.length);
});

withPage('an unanswered action keeps the scan waiting; a reply after stop is ignored', async (h) => {
  let pending;
  await h.page.route('**/control', (route) => { pending = route; });
  await h.start();
  await h.hold(two, 780);
  assert.equal(await h.frame(20, two), 1, 'the frame that fires');
  await until(() => pending, 'the action request');
  for (let i = 0; i < 5; i++) assert.equal(await h.frame(100, none), 0, 'no frame examined while waiting');
  await h.tick();
  await h.tick();
  await h.sent();
  assert.equal(h.heartbeats().length, 2, 'the heartbeat goes on');
  assert.equal(await h.status(), READY);
  const writes = await h.writes();
  await h.page.click('#stop');
  await pending.fulfill({ status: 204 });
  await pending.request().response();
  await h.settle();
  assert.equal(await h.status(), STOPPED);
  assert.equal(await h.writes(), writes + 1, 'only the stop wrote the status');
});

// The floating preview: an always-on-top window the preview and the status
// line move into; while it is open the scan reads the camera track's frames.

const FLOAT_CLOSE = '关闭悬浮预览';

for (const [where, init, shown] of [
  ['a browser with both', null, true],
  ['a browser without Document Picture-in-Picture',
    () => Object.defineProperty(window, 'documentPictureInPicture', { value: undefined }), false],
  ['a browser without the track processor', () => { window.MediaStreamTrackProcessor = undefined; }, false],
]) {
  withPage(`the floating preview's button on ${where}: ${shown ? 'shown, enabled only while recognising' : 'hidden'}`, async (h) => {
    const state = () => h.page.evaluate(() => {
      const b = document.getElementById('float');
      return { hidden: b.hidden, disabled: b.disabled, text: b.textContent };
    });
    assert.deepEqual(await state(), { hidden: !shown, disabled: true, text: '悬浮预览' });
    await h.set({ holdCreation: true });
    await h.page.click('#start');
    await h.waitStatus(LOADING);
    assert.equal((await state()).disabled, true, 'disabled while the model loads');
    await h.page.evaluate(() => window.standin.release());
    await h.waitStatus(READY);
    assert.deepEqual(await state(), { hidden: !shown, disabled: false, text: '悬浮预览' });
    await h.page.click('#stop');
    assert.deepEqual(await state(), { hidden: !shown, disabled: true, text: '悬浮预览' });
  }, { init });
}

for (const [how, close] of [
  ['its own close button', (h) => h.page.evaluate(() => {
    const button = documentPictureInPicture.window.document.querySelector('button');
    if (button.textContent !== '关闭悬浮预览') throw new Error(`button says ${button.textContent}`);
    button.click();
  })],
  ['the window closed by the browser', (h) => h.page.evaluate(() => documentPictureInPicture.window.close())],
]) {
  withPage(`the float holds the preview and the status line; closed by ${how}, they are back where they were`, async (h) => {
    await h.start();
    assert.ok(await h.layoutAsLoaded());
    await h.openFloat();
    // Its style sheets come as rules, a moment after it opens.
    await h.page.waitForFunction(() => documentPictureInPicture.window.document.adoptedStyleSheets
      .every((sheet) => sheet.cssRules.length > 0), null, { polling: 5 });
    const inFloat = await h.page.evaluate(() => {
      const doc = documentPictureInPicture.window.document;
      const video = doc.querySelector('video');
      return {
        video: video === window.layoutAtLoad[0].find((n) => n.nodeName === 'VIDEO'),
        status: doc.getElementById('status')?.textContent,
        order: [...doc.querySelector('main').children].map((e) => e.tagName.toLowerCase()),
        buttons: [...doc.querySelectorAll('button')].map((b) => b.textContent),
        mirrored: getComputedStyle(video).transform,
        playing: !video.paused && video.srcObject !== null,
        leftInPage: [document.querySelectorAll('video').length, document.getElementById('status')],
        floatButton: document.getElementById('float').disabled,
        title: doc.title,
      };
    });
    assert.deepEqual(inFloat, {
      video: true, status: READY, order: ['video', 'p', 'p'], buttons: [FLOAT_CLOSE],
      mirrored: 'matrix(-1, 0, 0, 1, 0, 0)', playing: true, leftInPage: [0, null], floatButton: true,
      title: 'DUVA Revazov · 内部候选版',
    });
    await close(h);
    await h.page.waitForFunction(() => documentPictureInPicture.window === null && document.querySelector('video'), null, { polling: 5 });
    assert.ok(await h.layoutAsLoaded(), 'every node back where it was');
    assert.equal(await h.status(), READY);
    assert.equal(await h.page.evaluate(() => document.getElementById('float').disabled), false);
    // Animation frames pace the scan again, and the preview plays on.
    assert.equal(await h.frame(16, none), 1);
    assert.equal((await h.standin((s) => s.calls)).at(-1).source, 'video');
    // It opens again.
    await h.openFloat();
    assert.ok(await h.floatOpen());
  });
}

withPage('while the float is open every camera frame is examined once, from the track, and closed; a held pose fires once', async (h) => {
  await h.start();
  await h.hold(none, 400);
  const before = (await h.standin((s) => s.calls)).length;
  await h.openFloat();
  // The page's clock stands still: frames come from the camera, not from
  // animation frames, which the paused clock holds back.
  await h.floatFrame(0, none);
  await h.floatFrame(0, none);
  await h.floatFrame(360, none);
  // 790 ms of two fingers, then 810 ms.
  await h.floatFrame(0, two);
  await h.floatFrame(790, two);
  assert.deepEqual(await h.sent(), [], 'nothing at 790 ms');
  const writes = await h.writes();
  await h.floatFrame(20, two);
  await h.waitWrites(writes);
  assert.deepEqual(await h.sent(), ['next']);
  await h.floatFrame(1000, two);
  await h.floatFrame(1000, two);
  assert.deepEqual(await h.sent(), ['next'], 'held on, nothing more');
  // Lowered for 350 ms and raised again: once more. (Frames that come while
  // the paused clock stands still are stamped a microsecond apart, so each
  // span here is 10 ms longer than the rule's.)
  await h.floatFrame(0, none);
  await h.floatFrame(360, none);
  await h.floatFrame(0, two);
  const again = await h.writes();
  await h.floatFrame(810, two);
  await h.waitWrites(again);
  assert.deepEqual(await h.sent(), ['next', 'next']);
  // The outcome shows on the status line, now in the float.
  assert.equal(await h.page.evaluate(() => documentPictureInPicture.window.document.getElementById('status').textContent), NOT_IN_FRONT);

  await h.settle();
  const seen = await h.page.evaluate((from) => {
    const calls = window.standin.calls.slice(from).filter((c) => c.call === 'detectForVideo');
    return {
      sources: [...new Set(calls.map((c) => c.source))],
      count: calls.length,
      frames: window.standin.frames.length,
      distinct: new Set(window.standin.frames).size,
      closed: window.standin.frames.every((f) => f.format === null),
      stamps: calls.map((c) => c.timestamp),
    };
  }, before);
  assert.deepEqual(seen.sources, ['frame'], 'only camera frames while the float is open');
  assert.equal(seen.count, seen.frames);
  assert.equal(seen.distinct, seen.frames, 'one detection per frame');
  assert.ok(seen.closed, 'every frame closed');
  for (let i = 1; i < seen.stamps.length; i++) assert.ok(seen.stamps[i] > seen.stamps[i - 1], `stamp ${i} increases`);
});

withPage('while the float is open and an action is unanswered, no camera frame is examined', async (h) => {
  let pending;
  await h.page.route('**/control', (route) => { pending = route; });
  await h.start();
  await h.openFloat();
  await h.floatFrame(0, two);
  await h.floatFrame(810, two);
  await until(() => pending, 'the action request');
  const detections = await h.standin((s) => s.detections);
  // Camera frames go on coming meanwhile.
  const shown = await h.page.evaluate(() => documentPictureInPicture.window.document.querySelector('video').currentTime);
  await h.page.waitForFunction((t) => documentPictureInPicture.window.document.querySelector('video').currentTime > t + 0.2,
    shown, { polling: 5 });
  assert.equal(await h.standin((s) => s.detections), detections, 'none examined while waiting');
  const writes = await h.writes();
  await pending.fulfill({ status: 204 });
  await h.waitWrites(writes);
  await h.floatFrame(0, none);
  assert.ok(await h.standin((s) => s.detections) > detections, 'examined again after the reply');
});

for (const [what, act, status] of [
  ['stop', (h) => h.page.click('#stop'), STOPPED],
  ['exit', (h) => h.page.click('#exit'), EXITED],
  ['a failed heartbeat', async (h) => {
    await h.page.route('**/alive', (route) => route.fulfill({ status: 503, body: 'busy\n' }));
    await h.tick();
  }, HOST_GONE],
  ['a page-hide', (h) => h.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }))), STOPPED],
  ['a detector failure', (h) => h.set({ throwOnDetect: true }), INTERRUPTED],
]) {
  withPage(`${what} closes the float and puts the preview and the status line back`, async (h) => {
    await h.start();
    await h.remember();
    await h.openFloat();
    await act(h);
    await h.page.waitForFunction(() => documentPictureInPicture.window === null, null, { polling: 5 });
    await h.waitStatus(status);
    assert.ok(await h.layoutAsLoaded(), 'every node back where it was');
    assert.ok(await h.cameraOff());
    assert.equal(await h.page.evaluate(() => document.getElementById('float').disabled), true);
    const frames = await h.standin((s) => s.frames.length);
    await h.settle();
    assert.ok(await h.page.evaluate(() => window.standin.frames.every((f) => f.format === null)), 'every frame closed');
    assert.equal(await h.standin((s) => s.frames.length), frames, 'no frame read after');
  });
}

withPage('a float window that cannot open leaves recognition as it was', async (h) => {
  await h.start();
  await h.page.evaluate(() => {
    documentPictureInPicture.requestWindow = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
  });
  await h.page.click('#float');
  await h.page.waitForFunction(() => !document.getElementById('float').disabled, null, { polling: 5 });
  assert.ok(await h.layoutAsLoaded());
  assert.equal(await h.frame(16, none), 1);
  assert.equal((await h.standin((s) => s.calls)).at(-1).source, 'video');
  assert.equal(await h.status(), READY);
});

withPage('once the scan looks in cells its crop detector is made, and with it the hint detector at its lower confidence', async (h) => {
  await h.start();
  // A second and more of frames without a hand: the scan wants cells.
  for (let i = 0; i < 16; i++) await h.frame(100, none);
  const made = async () => (await h.standin((s) => s.calls)).filter((c) => c.call === 'created').length;
  await h.page.waitForFunction(() => window.standin.calls.filter((c) => c.call === 'created').length >= 3, null, { polling: 5 });
  const options = (await h.standin((s) => s.calls)).filter((c) => c.call === 'createFromOptions').map((c) => c.options);
  const base = { baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' }, runningMode: 'VIDEO', numHands: 1 };
  assert.deepEqual(options, [base, base, { ...base, minHandDetectionConfidence: 0.3, minHandPresenceConfidence: 0.3 }]);
  assert.equal(await made(), 3);
  // Stopped, all three are closed.
  await h.page.click('#stop');
  const closed = (await h.standin((s) => s.calls)).filter((c) => c.call === 'close').map((c) => c.id);
  assert.deepEqual(closed.sort(), [1, 2, 3]);
});

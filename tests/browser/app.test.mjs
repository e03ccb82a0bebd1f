// The page controller in Debian's chromium against the real host. Only the
// hand-tracking library is replaced, by a scripted stand-in that reports the
// hand the test puts in front of the camera; the camera is chromium's fake
// device and time is Playwright's clock, paused and stepped one examined
// video frame at a time, so every frame's timestamp is chosen by the test.
// The heartbeat's clock, a worker the paused clock does not reach, is
// replaced too: the test posts its ticks (unless a test asks for the real one).
//
// REVAZOV_EXE: the host binary (its embedded tree carries the page under test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../lib/browser.mjs';
import { startHost } from '../lib/host.mjs';
import { pose } from '../lib/hands.mjs';

const standinSource = readFileSync(new URL('../lib/standin-vision.mjs', import.meta.url), 'utf8');

const STOPPED = '摄像头已关闭。';
const LOADING = '摄像头已启用，正在加载本地模型。';
const READY = '识别已启用。';
const DONE = '已执行，请放下手。';
const NOT_IN_FRONT = '请先将 PowerPoint 放映窗口置于前台。';
const UNAVAILABLE = '本机控制暂不可用。';
const HOST_GONE = '本机控制服务已停止。';
const INTERRUPTED = '识别中断，摄像头已关闭。';
const START_FAILED = '未能启用摄像头或本地模型，请检查浏览器授权与设备。';
const EXITED = '已退出，请关闭窗口。';

const one = pose(1);
const two = pose(2);
const four = pose(4);
const open = pose(5);
const none = null;

const EPOCH = Date.parse('2026-03-02T09:00:00Z');

let browser;

before(async () => {
  browser = await launchBrowser({
    extraArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
});

after(async () => {
  await browser?.close();
});

// Runs body(page harness, host) against a fresh host and a fresh page.
// options: see openPage.
function withPage(name, body, options = {}) {
  test(name, { timeout: 60_000 }, async () => {
    const host = await startHost();
    let h;
    try {
      h = await openPage(host, host.url, options);
      await body(h, host);
      assert.deepEqual(h.pageErrors, [], 'no uncaught error in the page');
    } finally {
      await h?.page.close().catch(() => {});
      await host.stop();
    }
  });
}

// init: a script run in the page before its own; ticker: "test" (ticks
// posted by the test) or "real" (the page's own heartbeat.js).
async function openPage(host, url, { init, ticker = 'test' } = {}) {
  const page = await browser.context.newPage();
  // Every wait here is for something a few frames away, never for a slow step.
  page.setDefaultTimeout(10_000);
  const requests = [];
  const pageErrors = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/control' || path === '/alive') requests.push({ path, url: r.url(), request: r });
  });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const workers = [];
  page.on('worker', (w) => {
    workers.push(w);
    w.on('close', () => { w.closed = true; });
  });
  if (ticker === 'test') {
    await page.route('**/heartbeat.js', (route) => route.fulfill({
      status: 200, contentType: 'text/javascript; charset=utf-8', body: '// ticks come from the test\n',
    }));
  }
  if (init) await page.addInitScript(init);
  await page.route('**/vision_bundle.mjs', (route) => route.fulfill({
    status: 200, contentType: 'text/javascript; charset=utf-8', body: standinSource,
  }));
  await page.addInitScript(() => {
    window.historyAtLoad = history.length;
    // Where every node of the page was, to see the float put them back
    // (but for the status line's text, which the page rewrites).
    addEventListener('DOMContentLoaded', () => {
      const main = document.querySelector('main');
      window.layoutAtLoad = [main, ...main.querySelectorAll(':not(#status)')].map((el) => [...el.childNodes]);
    });
  });
  await page.clock.install({ time: EPOCH });
  await page.goto(url);
  await page.clock.pauseAt(EPOCH + 10_000);
  const h = new Page(page, host, requests, pageErrors, workers);
  h.historyAtLoad = await page.evaluate(() => window.historyAtLoad);
  await h.watchStatus();
  return h;
}

// How the host ended, if it did within a few seconds (else a test failure,
// not a hang: the test's own clean-up then stops it).
async function ended(host) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the host did not end')), 10_000);
  });
  try {
    return await Promise.race([host.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

// A request of the page's heartbeat (not a mark of sent()).
function isHeartbeat(request) {
  const url = new URL(request.url());
  return url.pathname === '/alive' && !url.searchParams.has('mark');
}

// Polls a condition on the test's side.
async function until(condition, what = 'condition') {
  const deadline = Date.now() + 10_000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 5); });
  }
}

class Page {
  constructor(page, host, requests, pageErrors, workers) {
    Object.assign(this, { page, host, requests, pageErrors, workers, marks: 0 });
  }

  // The heartbeat's clock of the latest start, once it runs.
  async ticker() {
    await until(() => this.workers.length > this.tickersBefore, 'the heartbeat\'s worker');
    return this.workers.at(-1);
  }

  // One tick of the heartbeat's clock, from inside its worker, and the
  // heartbeat it makes the page send: the worker's message reaches the page
  // a task later, so what the test does next could otherwise come first.
  async tick() {
    const before = this.heartbeats().length;
    await (await this.ticker()).evaluate(() => postMessage('tick'));
    await until(() => this.heartbeats().length > before, 'the tick\'s heartbeat');
  }

  // One tick whose heartbeat is answered and done with, so none is still in
  // flight when the test goes on (a host stopped then would fail it).
  async beat() {
    const done = this.page.waitForEvent('requestfinished', isHeartbeat);
    await this.tick();
    return (await done).response();
  }

  liveWorkers() {
    return this.workers.filter((w) => !w.closed).length;
  }

  // Counts writes to the status line, so a reply's effect can be awaited
  // even when it repeats the text already shown.
  async watchStatus() {
    await this.page.evaluate(() => {
      window.statusWrites = 0;
      new MutationObserver((records) => { window.statusWrites += records.length; })
        .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    });
  }

  // Lets the page run the tasks already queued (a real task, not a timer,
  // which the paused clock would hold back).
  async settle() {
    for (let i = 0; i < 2; i++) {
      await this.page.evaluate(() => new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      }));
    }
  }

  status() {
    return this.page.locator('#status').textContent();
  }

  async waitStatus(text) {
    await this.page.waitForFunction((t) => document.getElementById('status').textContent === t, text, { polling: 5 });
  }

  writes() {
    return this.page.evaluate(() => window.statusWrites);
  }

  async waitWrites(after) {
    await this.page.waitForFunction((n) => window.statusWrites > n, after, { polling: 5 });
  }

  standin(expr = (s) => s) {
    return this.page.evaluate(`(${expr})(window.standin)`);
  }

  async set(values) {
    await this.page.evaluate((v) => Object.assign(window.standin, v), values);
  }

  async start() {
    this.tickersBefore = this.workers.length;
    await this.page.click('#start');
    await this.waitStatus(READY);
  }

  // Opens the floating preview and waits for the first camera frame read
  // from the track to be examined.
  async openFloat() {
    const before = await this.standin((s) => s.frames.length);
    await this.page.click('#float');
    await this.page.waitForFunction((n) => window.standin.frames.length > n, before, { polling: 5 });
  }

  floatOpen() {
    return this.page.evaluate(() => documentPictureInPicture.window !== null);
  }

  // Whether every node of the page is where it was at load (and the float,
  // if it was opened, is closed again).
  layoutAsLoaded() {
    return this.page.evaluate(() => {
      const main = document.querySelector('main');
      const now = [main, ...main.querySelectorAll(':not(#status)')].map((el) => [...el.childNodes]);
      return now.length === window.layoutAtLoad.length
        && now.every((nodes, i) => nodes.length === window.layoutAtLoad[i].length
          && nodes.every((n, j) => n === window.layoutAtLoad[i][j]));
    });
  }

  // Waits for the next camera frame examined while the float is open, the
  // page's clock moved on by gap first; the hand is shown from now on.
  // Frames keep coming while the clock jumps, so the frame waited for is
  // told by its timestamp: one examined just after the jump may already
  // have sent an action and be the last for a while.
  async floatFrame(gap, hand) {
    const before = await this.page.evaluate((landmarks) => {
      window.standin.hand = landmarks;
      return window.standin.detections;
    }, hand);
    if (gap) await this.page.clock.fastForward(gap);
    const after = await this.now();
    await this.page.waitForFunction(([n, t]) => window.standin.detections > n && window.standin.lastTimestamp >= t,
      [before, after], { polling: 5 });
  }

  now() {
    return this.page.evaluate(() => performance.now());
  }

  // One animation frame `gap` ms after the previous one, shown once the fake
  // camera has presented a new frame, so the page examines it. The video's
  // time moves on at every animation frame, so it is the presented frame
  // that is waited for (the page's own frame callbacks run in the same
  // rendering as the one waited for here); a stopped camera presents none.
  // Returns how many detections it ran (1, or 0 while the page waits or has
  // stopped).
  async frame(gap, hand) {
    const before = await this.page.evaluate((landmarks) => {
      window.standin.hand = landmarks;
      return window.standin.detections;
    }, hand);
    await this.page.evaluate(() => new Promise((resolve) => {
      const video = document.querySelector('video');
      // After the rendering, as a task: not a timer, which the paused clock holds.
      const later = () => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      };
      if (!video.srcObject) later();
      else video.requestVideoFrameCallback(later);
    }));
    await this.page.clock.fastForward(gap);
    return (await this.standin((s) => s.detections)) - before;
  }

  // The hand on examined frames spanning `ms` from the first to the last,
  // `gap` apart; the first comes `lead` after the frame before. With `fires`,
  // the last frame must send that word, and the call waits for the reply to
  // be shown. Without, nothing may be sent.
  async hold(hand, ms, { gap = 100, lead = 50, fires } = {}) {
    const sentBefore = (await this.sent()).length;
    const offsets = [];
    for (let t = 0; t < ms; t += gap) offsets.push(t);
    offsets.push(ms);
    let previous = -lead;
    for (const [i, t] of offsets.entries()) {
      // The paused clock runs animation frames on a 16 ms grid; a shorter
      // step could fall between two of them.
      assert.ok(t - previous >= 16, 'frames at least 16 ms apart');
      const last = i === offsets.length - 1;
      if (last && fires) assert.equal((await this.sent()).length, sentBefore, 'nothing sent before the last frame');
      const writes = last && fires ? await this.writes() : 0;
      assert.equal(await this.frame(t - previous, hand), 1, `frame at +${t} examined`);
      previous = t;
      if (last && fires) await this.waitWrites(writes);
    }
    const sent = await this.sent();
    assert.deepEqual(sent.slice(sentBefore), fires ? [fires] : [], fires ? `sends "${fires}"` : 'sends nothing');
  }

  // The words the page has posted to /control so far. A marked request from
  // the page goes last, so every request made before it has been seen here.
  async sent() {
    const mark = `/alive?mark=${++this.marks}`;
    const seen = this.page.waitForRequest((r) => r.url().endsWith(mark));
    await this.page.evaluate((m) => { fetch(m).catch(() => {}); }, mark);
    await seen;
    return this.controls().map((r) => r.request.postData());
  }

  controls() {
    return this.requests.filter((r) => r.path === '/control');
  }

  heartbeats() {
    return this.requests.filter((r) => isHeartbeat(r.request));
  }

  async buttons() {
    return this.page.evaluate(() => ({
      start: document.getElementById('start').disabled,
      stop: document.getElementById('stop').disabled,
    }));
  }

  // Whether the camera is off: no stream on the video and every track of the
  // last stream (remembered by remember()) ended.
  async cameraOff() {
    return this.page.evaluate(() => document.querySelector('video').srcObject === null
      && (window.lastStream?.getTracks() ?? []).every((t) => t.readyState === 'ended'));
  }

  async remember() {
    await this.page.evaluate(() => { window.lastStream = document.querySelector('video').srcObject; });
  }
}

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

// The page controller in Debian's chromium against the real host, as the
// browser tests drive it. Only the hand-tracking library is replaced, by a
// scripted stand-in (standin-vision.mjs) that reports the hand the test puts
// in front of the camera; the camera is chromium's fake device and time is
// Playwright's clock, paused and stepped one examined video frame at a time,
// so every frame's timestamp is chosen by the test. The heartbeat's clock, a
// worker the paused clock does not reach, is replaced too: the test posts its
// ticks (unless a test asks for the real one).
//
// A suite takes it as:
//   const { withPage } = pageSuite();
//   withPage('a name', async (h, host) => { await h.start(); ... });
// REVAZOV_EXE: the host binary (its embedded tree carries the page under test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchBrowser } from './browser.mjs';
import { startHost } from './host.mjs';

export const standinSource = readFileSync(new URL('./standin-vision.mjs', import.meta.url), 'utf8');

// chromium's own camera, granted without asking.
export const fakeCamera = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];

// The status line's texts.
export const statusText = {
  stopped: '摄像头已关闭。',
  loading: '摄像头已启用，正在加载本地模型。',
  ready: '识别已启用。',
  done: '已执行，请放下手。',
  notInFront: '请先将 PowerPoint 放映窗口置于前台。',
  unavailable: '本机控制暂不可用。',
  hostGone: '本机控制服务已停止。',
  interrupted: '识别中断，摄像头已关闭。',
  startFailed: '未能启用摄像头或本地模型，请检查浏览器授权与设备。',
  exited: '已退出，请关闭窗口。',
  noPicture: '摄像头没有送来画面，识别已暂停。',
};

// The page's clock at load; it is paused 10 s later.
export const EPOCH = Date.parse('2026-03-02T09:00:00Z');

// Answers the page's request for the hand-tracking library with the stand-in.
export async function routeStandin(page) {
  await page.route('**/vision_bundle.mjs', (route) => route.fulfill({
    status: 200, contentType: 'text/javascript; charset=utf-8', body: standinSource,
  }));
}

// Registers the suite's chromium (started before its first test, closed
// after its last) and returns, bound to it:
//   withPage(name, body, options): a test running body(page harness, host)
//     against a fresh host and a fresh page, failed by any uncaught error
//     in the page; options: see openPage.
//   openPage(host, url, options): the page harness of a new page at url.
export function pageSuite() {
  let browser;
  before(async () => {
    browser = await launchBrowser({ extraArgs: fakeCamera });
  });
  after(async () => {
    await browser?.close();
  });
  const open = (host, url, options) => openPage(browser.context, host, url, options);
  function withPage(name, body, options = {}) {
    test(name, { timeout: 60_000 }, async () => {
      const host = await startHost();
      let h;
      try {
        h = await open(host, host.url, options);
        await body(h, host);
        assert.deepEqual(h.pageErrors, [], 'no uncaught error in the page');
      } finally {
        await h?.page.close().catch(() => {});
        await host.stop();
      }
    });
  }
  return { withPage, openPage: open };
}

// The page measures a hold on the camera's own clock (a video frame
// callback's media time, a camera frame's timestamp), which Playwright's
// clock does not reach: here each camera frame carries the page's clock, so
// the test's clock is the camera's too. A frame read from the track carries
// the clock at its reading; a presented frame the time frame() will examine
// it at (window.cameraAt), or the clock if that is later. Frames that come
// while the paused clock stands still are a microsecond apart, as a
// camera's never share a time.
function cameraOnPageClock() {
  let last = -Infinity;
  const clock = (at) => {
    last = Math.max(Math.round(at * 1000), last + 1);
    return last;
  };
  const request = HTMLVideoElement.prototype.requestVideoFrameCallback;
  HTMLVideoElement.prototype.requestVideoFrameCallback = function onPageClock(callback) {
    return request.call(this, (now, metadata) => {
      const at = clock(Math.max(window.cameraAt ?? -Infinity, performance.now())) / 1000;
      callback(now, {
        presentedFrames: metadata.presentedFrames,
        width: metadata.width,
        height: metadata.height,
        mediaTime: at / 1000,
        captureTime: at,
      });
    });
  };
  const Processor = window.MediaStreamTrackProcessor;
  if (typeof Processor !== 'function') return;
  window.MediaStreamTrackProcessor = function onPageClock(init) {
    const reader = new Processor(init).readable.getReader();
    return {
      readable: {
        getReader: () => ({
          async read() {
            const got = await reader.read();
            if (got.done) return got;
            const value = new VideoFrame(got.value, { timestamp: clock(performance.now()) });
            got.value.close();
            return { value, done: false };
          },
          cancel: (reason) => reader.cancel(reason),
        }),
      },
    };
  };
}

// A new page of the browser context at url, loaded with the stand-in and the
// paused clock. init: a script run in the page before its own; ticker:
// "test" (ticks posted by the test) or "real" (the page's own heartbeat.js);
// realTime: the page's own clock, and the camera's, for a test of a camera
// in real time.
export async function openPage(context, host, url, { init, ticker = 'test', realTime = false } = {}) {
  const page = await context.newPage();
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
  if (!realTime) await page.addInitScript(cameraOnPageClock);
  await routeStandin(page);
  await page.addInitScript(() => {
    window.historyAtLoad = history.length;
    // Where every node of the page was, to see the float put them back
    // (but for the status line's text, which the page rewrites).
    addEventListener('DOMContentLoaded', () => {
      const main = document.querySelector('main');
      window.layoutAtLoad = [main, ...main.querySelectorAll(':not(#status)')].map((el) => [...el.childNodes]);
    });
  });
  if (!realTime) await page.clock.install({ time: EPOCH });
  await page.goto(url);
  if (!realTime) await page.clock.pauseAt(EPOCH + 10_000);
  const h = new Page(page, host, requests, pageErrors, workers);
  h.historyAtLoad = await page.evaluate(() => window.historyAtLoad);
  await h.watchStatus();
  return h;
}

// How the host ended, if it did within a few seconds (else a test failure,
// not a hang: the test's own clean-up then stops it).
export async function ended(host) {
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
export function isHeartbeat(request) {
  const url = new URL(request.url());
  return url.pathname === '/alive' && !url.searchParams.has('mark');
}

// Polls a condition on the test's side.
export async function until(condition, what = 'condition') {
  const deadline = Date.now() + 10_000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 5); });
  }
}

// The page as the test drives it; page is Playwright's, host startHost's.
export class Page {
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
    await this.waitStatus(statusText.ready);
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
    await this.page.evaluate((ahead) => new Promise((resolve) => {
      const video = document.querySelector('video');
      window.cameraAt = performance.now() + ahead;
      // After the rendering, as a task: not a timer, which the paused clock holds.
      const later = () => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      };
      if (!video.srcObject) later();
      else video.requestVideoFrameCallback(later);
    }), gap);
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

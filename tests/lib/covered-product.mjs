// The product as a presenter with one screen runs it: the host (native, or
// the Windows executable under Wine), chromium as a plain process with a
// window under openbox (see cdp.mjs), its fake camera showing a hand
// raised and lowered over and over, and a full-screen slideshow window that
// covers the browser.
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { run, startKeylog } from './x11-desktop.mjs';
import { cameraFlags, cameraVideo, epochNow, keyReader, text } from './product.mjs';
import { startChromium } from './cdp.mjs';
import { startHost } from './host.mjs';
import { activate, frontWindow, makeFullScreen, startOpenbox, waitFor } from './presentation-programs.mjs';

// One period of the camera video, looped by the fake camera: no hand, then
// two fingers held well past the page's hold time. A key is credited to the
// hold it follows, so each has the whole stretch without a hand to arrive.
export const hold = { none: 4, two: 2 };
export const period = (hold.none + hold.two) * 1000;
export const periodVideo = () => cameraVideo([{ pose: 'none', seconds: hold.none }, { pose: 'two', seconds: hold.two }]);

// The windows openbox manages, as { id, state (its _NET_WM_STATE atoms),
// wmClass (as xprop shows it), name }.
export async function clientWindows(display) {
  const list = await run('xprop', ['-root', '_NET_CLIENT_LIST'], { DISPLAY: display });
  const ids = list.stdout.match(/0x[0-9a-f]+/g) ?? [];
  return Promise.all(ids.map(async (id) => {
    const p = await run('xprop', ['-id', id, '_NET_WM_STATE', 'WM_CLASS', 'WM_NAME'], { DISPLAY: display });
    return {
      id,
      state: /_NET_WM_STATE\(ATOM\) = (.*)/.exec(p.stdout)?.[1].split(', ') ?? [],
      wmClass: /WM_CLASS\(STRING\) = (.*)/.exec(p.stdout)?.[1] ?? '',
      name: /WM_NAME\([A-Z_]+\) = "(.*)"/.exec(p.stdout)?.[1] ?? null,
    };
  }));
}

// The keylog fixture as a slideshow's full-screen window: class
// "screenClass", which the host takes for a show. Returns a cover: {
// window, moves (each { at, key } as keys come down), presses (every
// "down/up KEY"), front(), stop() }.
export async function keylogCover(display) {
  // Now and then openbox loses a window mapped just after it started:
  // such a window never shows, so it is started again.
  let log;
  for (let tries = 1; !log; tries++) {
    log = await startKeylog('screenClass', { display, front: 'both', fullScreen: true }).catch((e) => {
      if (tries === 3) throw e;
    });
  }
  const events = keyReader(log.proc.stdout, {});
  const { id } = await waitFor(async () => (await clientWindows(display)).find(({ wmClass }) => wmClass.endsWith('"screenClass"')),
    'openbox to manage the slideshow window', 10_000);
  await activate(display, id);
  const window = await waitFor(async () => {
    const w = await frontWindow(display);
    return w?.id === id && w;
  }, 'the slideshow window in front', 10_000);
  return {
    window,
    moves: () => events.filter(({ event }) => event === 'down').map(({ at, key }) => ({ at, key })),
    presses: () => events.map(({ event, key }) => `${event} ${key}`),
    async front() {
      await activate(display, window.id);
      await makeFullScreen(display, window.id);
    },
    stop: () => log.stop(),
  };
}

// openbox, once it manages new windows: for a moment after it has claimed
// the screen it still loses the windows that are mapped then.
async function startManager(display) {
  const wm = await startOpenbox(display);
  try {
    // A window manager before it may have left its list on the root.
    const managed = async () => (await clientWindows(display)).some(({ name }) => name === 'revazov-probe');
    for (let tries = 0; ; tries++) {
      const probe = spawn('xev', ['-name', 'revazov-probe'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
      const ended = new Promise((resolve) => probe.once('exit', resolve));
      const seen = await waitFor(managed, 'a window managed', 1000).then(() => true, () => false);
      probe.kill();
      await ended;
      if (seen) return wm;
      if (tries === 10) throw new Error('openbox manages no window');
    }
  } catch (e) {
    await wm.stop();
    throw e;
  }
}

// Starts openbox, cover(display) (which puts its window in front), the host,
// then chromium in front of the cover with the page loaded and recognising.
// Returns { display, cover, host, browser, page, chromiumWindow, close() }.
export async function startCovered({ display, video, cover }) {
  const opened = [];
  const close = async () => {
    for (const stop of opened.reverse()) await stop().catch(() => {});
  };
  try {
    const wm = await startManager(display);
    opened.push(() => wm.stop());
    const front = await cover(display);
    opened.push(() => front.stop());
    const host = await startHost({ display });
    opened.push(() => host.stop());
    const browser = await startChromium({ display, args: cameraFlags(video.file) });
    opened.push(() => browser.close());
    const page = await browser.openPage(host.url);
    const chromiumWindow = await waitFor(async () => {
      const w = await frontWindow(display);
      return w?.windowClass === 'Chromium' && w;
    }, 'chromium in front', 10_000);
    await page.click('#start');
    await waitFor(async () => (await status(page)) === text.ready, 'recognition to start', 60_000);
    return { display, cover: front, host, browser, page, chromiumWindow, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// Where the preview and the status line are: the float's document while
// it is open.
const previewDocument = `(documentPictureInPicture?.window?.document ?? document)`;

export const status = (page) => page.evaluate(`${previewDocument}.getElementById('status').textContent`);

// The epoch ms at which the camera's two fingers last came up, read from
// the preview's own frames while it is on screen: a hold begins then and
// every period after.
export async function holdPhase(page) {
  return page.evaluate(`new Promise((resolve, reject) => {
    const video = ${previewDocument}.querySelector('video');
    const canvas = new OffscreenCanvas(16, 12);
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const grey = [0x97, 0x98, 0x9e];
    let before = null;
    const limit = performance.now() + ${2 * period};
    const look = () => {
      const at = performance.timeOrigin + performance.now();
      g.drawImage(video, 0, 0, 16, 12);
      const d = g.getImageData(0, 0, 16, 12).data;
      let hand = false;
      for (let i = 0; i < d.length; i += 4) {
        if (Math.abs(d[i] - grey[0]) > 24 || Math.abs(d[i + 1] - grey[1]) > 24 || Math.abs(d[i + 2] - grey[2]) > 24) hand = true;
      }
      if (before === false && hand) return resolve(at);
      before = hand;
      if (performance.now() > limit) return reject(new Error('the camera showed no hand coming up'));
      video.requestVideoFrameCallback(look);
    };
    video.requestVideoFrameCallback(look);
  })`);
}

// Which hold (counted from phase) a time falls in.
export const holdOf = (phase, at) => Math.floor((at - phase) / period);

// Waits for both windows of the page (the float's too, while open) to be
// hidden, then counts their animation frames for a second. Resolves {
// hidden: [visibilityState…], frames: [count…], ms, at }, the page's window
// first; the page is covered only if every state is "hidden" and every
// count 0.
export async function coverProof(page, { timeout = 10_000 } = {}) {
  const docs = `[window, documentPictureInPicture?.window].filter(Boolean)`;
  try {
    await waitFor(() => page.evaluate(`${docs}.every((w) => w.document.visibilityState === 'hidden')`), 'the page hidden', timeout);
  } catch {
    // reported by the proof below
  }
  return page.evaluate(`new Promise((resolve) => {
    const windows = ${docs};
    const frames = windows.map(() => 0);
    const ids = new Map();
    const ask = (w, i) => ids.set(w, w.requestAnimationFrame(() => { frames[i]++; ask(w, i); }));
    windows.forEach(ask);
    const start = performance.now();
    const end = () => {
      const ms = performance.now() - start;
      if (ms < 1000) return setTimeout(end, 1000 - ms);
      for (const [w, id] of ids) w.cancelAnimationFrame(id);
      resolve({ hidden: windows.map((w) => w.document.visibilityState), frames, ms, at: performance.timeOrigin + performance.now() });
    };
    setTimeout(end, 1000);
  })`);
}

// The window that shows the preview must get no frame: the page's, or the
// float's while it is open. While a float is open chromium goes on drawing
// its opener, hidden as it is (about 20 animation frames a second, covered
// or not), so the page's own count proves nothing then.
export const proven = ({ hidden, frames, ms }) => hidden.every((s) => s === 'hidden') && frames.at(-1) === 0 && ms >= 1000;

// Puts chromium in front again and waits for the page to say so.
export async function uncover(session) {
  await activate(session.display, session.chromiumWindow.id);
  await waitFor(() => session.page.evaluate(`document.visibilityState === 'visible'`), 'the page visible again', 10_000);
}

// Sleeps until epoch ms at.
export const sleepUntil = (at) => sleep(Math.max(0, at - epochNow()));

// A real LibreOffice Impress show (see presentation-programs.mjs) as the
// cover; its moves are the slide indices it passes through, read every 50 ms.
export async function impressCover(display) {
  const { officeProfile, startImpress, startShow, writeDeck } = await import('./presentation-programs.mjs');
  const deck = writeDeck();
  const profile = officeProfile();
  let impress;
  const cleanup = async () => {
    await impress?.stop();
    profile.cleanup();
    deck.cleanup();
  };
  try {
    impress = await startImpress({ display, deck: deck.file, profile });
    const { show } = await startShow(display, impress);
    const seen = [{ at: epochNow(), key: await impress.showIndex() }];
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        const index = await impress.showIndex().catch(() => null);
        if (index !== null && index !== seen.at(-1).key) seen.push({ at: epochNow(), key: index });
        await sleep(50);
      }
    })();
    return {
      window: show,
      moves: () => seen.slice(1),
      presses: () => seen.map(({ key }) => key),
      async front() {
        await activate(display, show.id);
      },
      async stop() {
        watching = false;
        await watcher;
        await cleanup();
      },
    };
  } catch (e) {
    await cleanup();
    throw e;
  }
}

// Records every call of the detector from now on, as the page makes it: {
// at (epoch ms), kind: "frame" (a camera frame, with its timestamp t),
// "video" (the preview element) or "other" (a magnified cell) }.
export function watchDetector(page) {
  return page.evaluate(`(async () => {
    const { HandLandmarker } = await import('/vision_bundle.mjs');
    const calls = (window.revazovDetectorCalls = []);
    const detect = HandLandmarker.prototype.detectForVideo;
    HandLandmarker.prototype.detectForVideo = function (image, ...rest) {
      const at = performance.timeOrigin + performance.now();
      if (typeof VideoFrame === 'function' && image instanceof VideoFrame) calls.push({ at, kind: 'frame', t: image.timestamp });
      else if (image?.tagName === 'VIDEO') calls.push({ at, kind: 'video' });
      else calls.push({ at, kind: 'other' });
      return detect.call(this, image, ...rest);
    };
    return true;
  })()`);
}

// The detector's calls between epoch ms from and to: how many of each kind,
// and how many camera frames it was given more than once.
export function detectorCalls(page, from, to) {
  return page.evaluate(`(() => {
    const calls = window.revazovDetectorCalls.filter(({ at }) => at >= ${from} && at < ${to});
    const count = (kind) => calls.filter((c) => c.kind === kind).length;
    const frames = calls.filter((c) => c.kind === 'frame').map((c) => c.t);
    return { frame: count('frame'), video: count('video'), other: count('other'), repeated: frames.length - new Set(frames).size };
  })()`);
}

// Under Wine: the Win32 fixture's window of class "screenClass" as large as
// the screen, which Wine shows full screen; its moves are the key messages
// it receives ("0x27" is Right).
export async function win32Cover(display) {
  const { bringToFront, startFixture } = await import('./win32-desktop.mjs');
  const root = (await run('xwininfo', ['-root'], { DISPLAY: display })).stdout;
  const size = ['Width', 'Height'].map((d) => new RegExp(`${d}: (\\d+)`).exec(root)[1]);
  const fixture = await startFixture(['window', 'screenClass', '0', '0', ...size]);
  // When each line came: the fixture's own reader has split it by now.
  const times = [];
  fixture.proc.stdout.on('data', () => {
    while (times.length < fixture.lines.length) times.push(epochNow());
  });
  try {
    await fixture.waitFor(/^ready$/);
    // The click that puts it in front lands on it: nothing else is open yet.
    await bringToFront(Object.assign(fixture, { x: 0, y: 0, windowClass: 'screenClass' }));
    const { id } = await waitFor(async () => (await clientWindows(display)).find(({ name }) => name === 'screenClass'),
      'openbox to manage the slideshow window', 20_000);
    const window = await waitFor(async () => {
      const w = await frontWindow(display);
      return w?.id === id && w.fullScreen && w;
    }, 'the slideshow window in front, full screen', 10_000);
    const keys = () => fixture.lines.map((line, i) => ({ line, at: times[i] })).filter(({ line }) => /^(down|up) /.test(line));
    return {
      window,
      moves: () => keys().filter(({ line }) => line.startsWith('down ')).map(({ line, at }) => ({ at, key: line.slice(5) })),
      presses: () => keys().map(({ line }) => line),
      front: () => activate(display, id),
      stop: () => fixture.stop(),
    };
  } catch (e) {
    await fixture.stop();
    throw e;
  }
}

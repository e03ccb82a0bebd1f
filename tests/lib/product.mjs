// The whole product on one desktop, nothing replaced: the real host, a
// slideshow fixture window in front, Debian's chromium with its fake camera
// playing a video made from the hand photos, and the real page opened at the
// launch URL the host gave.
//
// REVAZOV_EXE: the host. REVAZOV_LAUNCH=wine: the Windows executable under
// Wine, keys read from the Win32 fixture (REVAZOV_WIN32_FIXTURE); otherwise
// the native host under Xvfb, keys read from the X11 fixture (REVAZOV_KEYLOG).
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser } from './browser.mjs';
import { framePhoto, greyFrame, makeVideo } from './frames.mjs';
import { launchMode, startHost } from './host.mjs';
import { sharedXvfb } from './xvfb.mjs';

// Photos the detector reads, framed as a camera sees them, as 1, 2 and 5
// fingers on every frame of a held pose.
export const photos = {
  one: '../shared/photos/1/IMG_1119.JPG',
  two: '../shared/photos/2/IMG_1120.JPG',
  open: '../shared/photos/5/IMG_1123.JPG',
};

// What the camera shows, in order. Recognition must be running before the
// first hand: the lead-in covers loading the runtime and the model. The
// brief poses come first, so a key from either would stand out: a Right or
// Left before the held two fingers, or one key too many.
export const leadIn = 6;
export const sequence = [
  { pose: 'none', seconds: leadIn },
  { pose: 'two', seconds: 0.4 },
  { pose: 'none', seconds: 1 },
  { pose: 'one', seconds: 0.4 },
  { pose: 'none', seconds: 1 },
  { pose: 'two', seconds: 1.5 },
  { pose: 'none', seconds: 1.5 },
  { pose: 'one', seconds: 1.5 },
  // Media mode is chosen before these no-hand frames end.
  { pose: 'none', seconds: 3 },
  { pose: 'open', seconds: 1.5 },
  // The camera is stopped long before the video would start over.
  { pose: 'none', seconds: 8 },
];

export const text = {
  ready: '识别已启用。',
  done: '已执行，请放下手。',
};

// Epoch milliseconds with the precision of the monotonic clock; the page's
// performance.timeOrigin + performance.now() is on the same scale.
export const epochNow = () => performance.timeOrigin + performance.now();

// Keys as the two fixtures name them.
const x11Keys = { Right: 'Right', Left: 'Left', XF86AudioPlay: 'Play', XF86AudioRaiseVolume: 'VolumeUp', XF86AudioLowerVolume: 'VolumeDown' };
const win32Keys = { '0x27': 'Right', '0x25': 'Left', '0xB3': 'Play', '0xAF': 'VolumeUp', '0xAE': 'VolumeDown' };

// Turns fixture output into [{ event: "down"|"up", key, at }] as it comes;
// unknown key names are kept as they are, so nothing sent goes unseen.
export function keyReader(stream, names) {
  const keys = [];
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (d) => {
    const at = epochNow();
    partial += d;
    const lines = partial.split(/\r?\n/);
    partial = lines.pop();
    for (const line of lines) {
      const m = /^(down|up) (\S+)$/.exec(line);
      if (m) keys.push({ event: m[1], key: names[m[2]] ?? m[2], at });
    }
  });
  return keys;
}

// The slideshow window, in front, whatever desktop the host runs on
// (display: an X display of its own, else the shared one). Returns
// { keys, stop() }; keys fills as key messages arrive.
export async function startSlideshow({ display } = {}) {
  if (launchMode === 'wine') {
    const { bringToFront, startWindow } = await import('./win32-desktop.mjs');
    const window = await startWindow('screenClass', 40, 40);
    const keys = keyReader(window.proc.stdout, win32Keys);
    await bringToFront(window);
    return { keys, stop: () => window.stop() };
  }
  const { startKeylog } = await import('./x11-desktop.mjs');
  const log = await startKeylog('screenClass', { display: display ?? (await sharedXvfb()).display });
  const keys = keyReader(log.proc.stdout, x11Keys);
  return { keys, stop: () => log.stop() };
}

// segments: [{ pose: "none"|"one"|"two"|"open", seconds }]. The fake camera
// loops at the end, so callers end with a long stretch of no hand. fps: the
// camera's frame rate (30 unless given).
export async function cameraVideo(segments, { fps } = {}) {
  const frames = { none: greyFrame() };
  for (const { pose } of segments) {
    if (!frames[pose]) frames[pose] = await framePhoto(photos[pose]);
  }
  return makeVideo(segments.map(({ pose, seconds }) => ({ frame: frames[pose], seconds })), { fps });
}

export const cameraFlags = (file) => [
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  `--use-file-for-fake-video-capture=${file}`,
];

// A prepare() for startProduct: notes the video time of each control
// request in window.controlTimes ({ word, at }), to tell which scene of the
// camera's video sent it.
export const noteControlTimes = (page) => page.addInitScript(() => {
  const send = window.fetch.bind(window);
  window.controlTimes = [];
  window.fetch = (resource, options) => {
    if (String(resource) === '/control') {
      window.controlTimes.push({ word: String(options?.body), at: document.querySelector('video').currentTime });
    }
    return send(resource, options);
  };
});

// Starts everything but the camera. prepare(page) runs before the page
// loads (the benchmark installs its probes there). front({ display }) puts
// the window in front that the keys go to, and resolves with an object that
// has stop(). display: an X display for this product alone (products run
// side by side each need one, or their keys would go to one window in
// front); the shared one if not given. Returns { host, slideshow, browser,
// page, controls, close() }; slideshow is what front() gave; controls lists
// the page's control requests as { word, status, at } once answered.
export async function startProduct({ video, prepare, front = startSlideshow, display } = {}) {
  const opened = [];
  const close = async () => {
    for (const stop of opened.reverse()) await stop().catch(() => {});
  };
  try {
    const shown = display ?? (await sharedXvfb()).display;
    const slideshow = await front({ display: shown });
    opened.push(slideshow.stop);
    const host = await startHost({ display: shown });
    opened.push(host.stop);
    const browser = await launchBrowser({ extraArgs: cameraFlags(video.file) });
    opened.push(browser.close);
    const page = await browser.context.newPage();
    const controls = [];
    page.on('requestfinished', async (request) => {
      if (new URL(request.url()).pathname !== '/control') return;
      const response = await request.response().catch(() => null);
      controls.push({ word: request.postData(), status: response?.status() ?? null, at: epochNow() });
    });
    page.on('requestfailed', (request) => {
      if (new URL(request.url()).pathname === '/control') controls.push({ word: request.postData(), status: null, at: epochNow() });
    });
    if (prepare) await prepare(page);
    await page.goto(host.url);
    return { host, slideshow, browser, page, controls, close };
  } catch (e) {
    await close();
    throw e;
  }
}

export function status(page) {
  return page.locator('#status').textContent();
}

// Presses the start button and waits for the detector. Resolves with the
// video time at which recognition began, in seconds.
export async function startRecognition(page, { timeout = 60_000 } = {}) {
  await page.click('#start');
  await page.waitForFunction((ready) => document.getElementById('status').textContent === ready, text.ready, { timeout });
  return page.evaluate(() => document.querySelector('video').currentTime);
}

// Waits until count key messages have arrived, or timeout ms have passed.
export async function keysArrived(keys, count, timeout) {
  const deadline = Date.now() + timeout;
  while (keys.length < count && Date.now() < deadline) await sleep(10);
  return keys.length >= count;
}

export const pressesOf = (keys) => keys.map(({ event, key }) => `${event} ${key}`);

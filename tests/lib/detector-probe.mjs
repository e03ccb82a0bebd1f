// Timing probes for a page under measurement, installed from outside: the
// page and the library run unchanged, only watched.
//
//   installProbe(page)   before the page loads:
//     - /vision_bundle.mjs is answered with the host's own bytes plus a few
//       lines that time every detectForVideo call and keep the first hand;
//     - every animation-frame callback is timed (the scan step runs in one);
//     - the start of every control request is noted;
//     - every video frame presented is sorted, from a 16 × 12 thumbnail,
//       into "no hand" (the plain grey frame) or "hand";
//     - the click on the start button, and the moment the status line first
//       says that recognition is on.
//   readProbe(page)      → { detections, steps, frames, requests, clickAt, readyAt, timeOrigin },
//                          times in the page's milliseconds (add timeOrigin for epoch).
//
// Nothing the page does is changed: the wrappers call through and return
// what the originals returned.

const grey = [0x97, 0x98, 0x9e];

// Appended to the real bundle. The module imports itself to reach its own
// export; by the time these lines run, the export is bound.
const bundleTail = `
;import { HandLandmarker as probedHands } from './vision_bundle.mjs';
{
  const probe = globalThis.revazovProbe;
  const detect = probedHands.prototype.detectForVideo;
  probedHands.prototype.detectForVideo = function probedDetect(...args) {
    const start = performance.now();
    let result;
    try {
      result = detect.apply(this, args);
      return result;
    } finally {
      const ms = performance.now() - start;
      probe.inStep.detectMs += ms;
      probe.inStep.calls += 1;
      const hand = result?.landmarks?.[0];
      // presented: the count of the video's newest presented frame (its frame
      // callbacks run before the animation frames of the same rendering).
      const presented = probe.frames.at(-1)?.presentedFrames ?? null;
      probe.detections.push({ start, ms, timestamp: args[1], presented, hand: hand ? hand.map((p) => [p.x, p.y]) : null });
    }
  };
}
`;

function pageSide({ greyColour, readyText, watchFrames }) {
  const probe = {
    detections: [], steps: [], frames: [], requests: [], inStep: { detectMs: 0, calls: 0 }, clickAt: null, readyAt: null,
  };
  globalThis.revazovProbe = probe;

  // Capturing, so the click is seen before the page's own handler runs.
  document.addEventListener('click', (e) => {
    if (e.target?.id === 'start' && probe.clickAt === null) probe.clickAt = performance.now();
  }, true);
  const watchStatus = () => {
    const line = document.getElementById('status');
    if (!line) return;
    const seen = new MutationObserver(() => {
      if (probe.readyAt === null && probe.clickAt !== null && line.textContent === readyText) {
        probe.readyAt = performance.now();
        seen.disconnect();
      }
    });
    seen.observe(line, { childList: true, characterData: true, subtree: true });
  };

  const send = window.fetch.bind(window);
  window.fetch = (resource, options) => {
    if (String(resource) === '/control') probe.requests.push({ start: performance.now(), word: String(options?.body) });
    return send(resource, options);
  };

  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => raf((t) => {
    probe.inStep = { detectMs: 0, calls: 0 };
    const start = performance.now();
    try {
      return callback(t);
    } finally {
      // Only the callback's own run: a step that waits for the host ends here.
      probe.steps.push({ t, start, ms: performance.now() - start, detectMs: probe.inStep.detectMs, calls: probe.inStep.calls });
    }
  });

  const watch = () => {
    const video = document.querySelector('video');
    if (!video) return;
    const canvas = new OffscreenCanvas(16, 12);
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const onFrame = (now, meta) => {
      const start = performance.now();
      let deviation = 0;
      try {
        g.drawImage(video, 0, 0, 16, 12);
        const px = g.getImageData(0, 0, 16, 12).data;
        for (let i = 0; i < px.length; i += 4) {
          for (let c = 0; c < 3; c++) deviation = Math.max(deviation, Math.abs(px[i + c] - greyColour[c]));
        }
      } catch {
        deviation = -1;
      }
      probe.frames.push({
        now,
        captureTime: meta.captureTime,
        mediaTime: meta.mediaTime,
        presentationTime: meta.presentationTime,
        presentedFrames: meta.presentedFrames,
        deviation,
        ms: performance.now() - start,
      });
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  };
  const watchAll = () => {
    if (watchFrames) watch();
    watchStatus();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchAll);
  else watchAll();
}

// readyText: the status line once recognition is on. frames: false leaves
// the presented frames unwatched (what it costs the page is then not
// measured with it; calls are then put down to no frame).
export async function installProbe(page, { readyText, frames = true } = {}) {
  await page.addInitScript(pageSide, { greyColour: grey, readyText, watchFrames: frames });
  await appendToBundle(page, bundleTail);
}

// The library's bundle served to page with tail (module code) after it.
export async function appendToBundle(page, tail) {
  await page.route('**/vision_bundle.mjs', async (route) => {
    const response = await route.fetch();
    const body = Buffer.concat([await response.body(), Buffer.from(tail)]);
    const headers = { ...response.headers() };
    delete headers['content-length'];
    await route.fulfill({ status: response.status(), headers, body });
  });
}

// Frames whose thumbnail strays this far from the grey frame show a hand.
export const handDeviation = 24;

export async function readProbe(page) {
  return page.evaluate(() => {
    const p = globalThis.revazovProbe;
    return {
      detections: p.detections, steps: p.steps, frames: p.frames, requests: p.requests,
      clickAt: p.clickAt, readyAt: p.readyAt, timeOrigin: performance.timeOrigin,
    };
  });
}

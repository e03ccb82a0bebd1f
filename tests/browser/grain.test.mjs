// A hand moving while it holds two fingers up in a dark, noisy room, seen
// through the page's own frame step (step.mjs: the grain averaged, the frame
// stretched) by the real detector and model in Debian's chromium: counted 2
// on every frame after the first it is found on. A trail of half-faded
// fingers behind the moving hand was counted 3, 4 or 5, each wrong count
// restarting the hold.
//
// REVAZOV_EXE: the host binary (its embedded tree carries the page under test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from '../lib/browser.mjs';
import {
  HEIGHT, WIDTH, framePhoto, listPhotos,
} from '../lib/frames.mjs';
import { startHost } from '../lib/host.mjs';

let host;
let browser;
let page;
// The frames the page fetches, RGBA, by their index.
let served = [];

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.route('**/test/frame/*', (route) => {
    const k = Number(new URL(route.request().url()).pathname.split('/').pop());
    return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: served[k] });
  });
  await page.goto(host.url);
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// frames of the photo of the two-finger pose framed as a camera sees an arm,
// moved 8–12 px a frame (back and forth), underexposed, its black lifted and
// with the grain of a webcam at high gain, most of it in each channel.
async function movingHand(photo, { frames, exposure, noise, lift = 8 }) {
  const still = await framePhoto(photo);
  const wall = still.rgb.subarray(0, 3);
  let s = 7;
  const rand = () => {
    s = (s * 48271) % 2147483647;
    return s / 2147483647;
  };
  const normal = () => Math.sqrt(-2 * Math.log(rand() + 1e-12)) * Math.cos(2 * Math.PI * rand());
  const out = [];
  let x = -60;
  let way = 1;
  for (let k = 0; k < frames; k++) {
    if (k > 0) {
      if (Math.abs(x + way * 12) > 150) way = -way;
      x += way * (8 + Math.round(4 * rand()));
    }
    const rgba = Buffer.alloc(WIDTH * HEIGHT * 4);
    for (let y = 0; y < HEIGHT; y++) {
      for (let i = 0; i < WIDTH; i++) {
        const from = i - x;
        const lit = from >= 0 && from < WIDTH ? still.rgb.subarray(3 * (y * WIDTH + from), 3 * (y * WIDTH + from) + 3) : wall;
        const o = 4 * (y * WIDTH + i);
        const shared = normal();
        for (let c = 0; c < 3; c++) {
          const v = lift + lit[c] * exposure * (1 - lift / 255) + noise * (0.5 * shared + 0.87 * normal());
          rgba[o + c] = Math.max(0, Math.min(255, Math.round(v)));
        }
        rgba[o + 3] = 255;
      }
    }
    out.push(rgba);
  }
  return out;
}

// Each served frame through one scan of the page's frameStep, the whole
// frame examined by a detector made as the page makes it. Resolves with
// [{ count, dark }] per frame, count null where no hand was found.
function scan(frames) {
  return page.evaluate(async ({ frames: n, width, height }) => {
    const { FilesetResolver, HandLandmarker } = await import('/vision_bundle.mjs');
    const { fingers } = await import('/pose.mjs');
    const { frameStep, startStep, stepCanvases } = await import('/step.mjs');
    const files = await FilesetResolver.forVisionTasks('/wasm');
    const whole = await HandLandmarker.createFromOptions(files, {
      baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' },
      runningMode: 'VIDEO',
      numHands: 1,
    });
    const image = new OffscreenCanvas(width, height);
    const g = image.getContext('2d');
    const canvases = stepCanvases();
    // Started at its first frame, as the page starts it.
    let state = startStep(1000);
    const seen = [];
    try {
      for (let k = 0; k < n; k++) {
        const bytes = new Uint8ClampedArray(await (await fetch(`/test/frame/${k}`)).arrayBuffer());
        g.putImageData(new ImageData(bytes, width, height), 0, 0);
        const out = frameStep(state, { whole, crop: null }, image, 1000 + (1000 / 30) * k, canvases);
        state = out.state;
        seen.push({ count: out.hand ? fingers(out.hand) : null, dark: out.dark });
      }
    } finally {
      whole.close();
    }
    return seen;
  }, { frames: frames.length, width: WIDTH, height: HEIGHT });
}

const room = { frames: 16, exposure: 0.22, noise: 10 };
// Photos of the two-finger pose that the same frames, examined without the
// average, count 2 on every frame from the first; before the fix, the first
// two lost the hand after a few frames and the third counted 3 on 7 of 16.
const photos = listPhotos(2).filter((_, i) => [0, 3, 6, 4, 9].includes(i));

for (const photo of photos) {
  test(`a moving two-finger hand is counted 2 on every frame after its first in a dark, noisy room: ${photo}`, { timeout: 60_000 }, async () => {
    served = await movingHand(photo, room);
    const seen = await scan(served);
    const counts = seen.map(({ count }) => count ?? '-').join('');
    assert.ok(seen.every(({ dark }) => dark), 'every frame is taken as dark (its grain averaged)');
    const first = seen.findIndex(({ count }) => count !== null);
    assert.ok(first >= 0 && first <= 4, `the hand is found within the first frames: ${counts}`);
    assert.ok(seen.slice(first + 1).every(({ count }) => count === 2), `counted 2 after its first: ${counts}`);
  });
}

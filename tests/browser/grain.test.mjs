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

// The stretch made in the grain average's pass (light.mjs tableFor) is
// only the same pixels if chromium's canvas draws brightness and contrast
// as those tables: every level, for stretches over the whole range levels()
// gives and a cell's own (no stretch at all).
test('chromium draws the stretch\'s brightness and contrast as tableFor\'s table, every level', { timeout: 60_000 }, async () => {
  const wrong = await page.evaluate(async () => {
    const { filterFor, maxGain, tableFor } = await import('/light.mjs');
    const ramp = new OffscreenCanvas(256, 1);
    const bytes = new ImageData(256, 1);
    for (let v = 0; v < 256; v++) bytes.data.set([v, 255 - v, (v * 7) % 256, 255], 4 * v);
    ramp.getContext('2d').putImageData(bytes, 0, 0);
    const out = new OffscreenCanvas(256, 1);
    const g = out.getContext('2d', { willReadFrequently: true });
    let s = 3;
    const rand = () => {
      s = (s * 48271) % 2147483647;
      return s / 2147483647;
    };
    const stretches = [{ low: 0, gain: 1 }, { low: 0, gain: maxGain }, { low: 0.25, gain: maxGain }, { low: 0.01, gain: 1.13 }];
    for (let k = 0; k < 300; k++) stretches.push({ low: 0.25 * rand(), gain: 1 + (maxGain - 1) * rand() });
    const found = [];
    for (const stretch of stretches) {
      const colour = filterFor(stretch).replace(/ blur\([^)]*\)$/, '');
      g.clearRect(0, 0, 256, 1);
      g.filter = colour;
      g.drawImage(ramp, 0, 0);
      g.filter = 'none';
      const drawn = g.getImageData(0, 0, 256, 1).data;
      const table = tableFor(stretch);
      for (let i = 0; i < drawn.length; i++) {
        if (i % 4 !== 3 && drawn[i] !== table[bytes.data[i]]) {
          found.push(`${colour}: level ${bytes.data[i]} drawn ${drawn[i]}, table ${table[bytes.data[i]]}`);
          break;
        }
      }
    }
    return found;
  });
  assert.deepEqual(wrong, []);
});

// A dark whole frame as the step shows it (the average's bytes put through
// the table, then only softened) against the stretch drawn by the whole
// filter over the average: every byte the same, and the average kept the
// same, over frames of a hand moving in a dark, noisy room.
test('a dark whole frame stretched in the average\'s pass and softened is the same pixels as the whole filter', { timeout: 60_000 }, async () => {
  served = await movingHand(photos[0], { ...room, frames: 12 });
  const seen = await page.evaluate(async ({ frames: n, width, height }) => {
    const { averaged, startGrain } = await import('/grain.mjs');
    const {
      levels, readProbe, shown, tableFor,
    } = await import('/light.mjs');
    const image = new OffscreenCanvas(width, height);
    const g = image.getContext('2d');
    const made = () => ({
      probe: new OffscreenCanvas(64, 48), still: new OffscreenCanvas(1, 1), lit: new OffscreenCanvas(1, 1), grain: startGrain(),
    });
    const filtered = made();
    const tabled = made();
    const out = [];
    for (let k = 0; k < n; k++) {
      const bytes = new Uint8ClampedArray(await (await fetch(`/test/frame/${k}`)).arrayBuffer());
      g.putImageData(new ImageData(bytes, width, height), 0, 0);
      const probed = readProbe(filtered.probe, image);
      const dark = levels(probed.stats);
      const a = averaged(filtered.grain, image, filtered.still, dark);
      filtered.grain = a.grain;
      const litA = shown(a.image, filtered.probe, filtered.lit, probed).image();
      const table = tableFor(dark);
      const b = averaged(tabled.grain, image, tabled.still, dark, () => table);
      tabled.grain = b.grain;
      const litB = shown(b.image, tabled.probe, tabled.lit, probed, { tabled: true }).image();
      const pa = litA.getContext('2d').getImageData(0, 0, width, height).data;
      const pb = litB.getContext('2d').getImageData(0, 0, width, height).data;
      let differ = 0;
      for (let i = 0; i < pa.length; i++) if (pa[i] !== pb[i]) differ++;
      let kept = a.grain.level === b.grain.level;
      for (let i = 0; kept && i < a.grain.sum.length; i++) kept = a.grain.sum[i] === b.grain.sum[i];
      // The stretch must do something, or the two would agree trivially.
      const stillBytes = b.image.getContext('2d').getImageData(0, 0, width, height).data;
      let moved = 0;
      for (let i = 0; i < stillBytes.length; i++) if (stillBytes[i] !== bytes[i]) moved++;
      out.push({
        dark: Boolean(dark), differ, kept, moved,
      });
    }
    return out;
  }, { frames: served.length, width: WIDTH, height: HEIGHT });
  assert.ok(seen.every(({ dark }) => dark), 'every frame is dark');
  assert.ok(seen.every(({ moved }) => moved > WIDTH * HEIGHT), 'the table stretches the frame');
  assert.deepEqual(seen.map(({ differ }) => differ), seen.map(() => 0), 'no byte differs on any frame');
  assert.ok(seen.every(({ kept }) => kept), 'the average is kept the same');
});

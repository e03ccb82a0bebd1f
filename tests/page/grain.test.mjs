// A dark frame's grain averaged where the picture is still: the grain of a
// still picture falls, and whatever moves is shown as the newest frame has
// it, from its first frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  average, besideBlocks, blockOver, blockSize, floorLevel, newest, pixelOver, startGrain,
} from '../../assets/grain.mjs';

const W = 64;
const H = 48;

// A dim room, RGBA: a seeded texture, 10 … 70.
function room() {
  const out = new Float32Array(W * H * 4);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const v = 40 + 20 * Math.sin(x / 3 + y / 7) + 10 * Math.cos(x * y);
      out.set([v, 0.8 * v, 0.6 * v, 255], 4 * (y * W + x));
    }
  }
  return out;
}

// Grain of the given deviation, new on every call (seeded), as bytes.
function grainer(sigma, seed = 11) {
  let s = seed;
  const rand = () => {
    s = (s * 48271) % 2147483647;
    return s / 2147483647;
  };
  const normal = () => Math.sqrt(-2 * Math.log(rand() + 1e-12)) * Math.cos(2 * Math.PI * rand());
  return (values) => Uint8ClampedArray.from(values, (v, i) => (i % 4 === 3 ? v : v + sigma * normal()));
}

// A bright hand-sized patch w × h pixels at (x, y).
function withPatch(values, x, y, w, h, level = 120) {
  const out = Float32Array.from(values);
  for (let j = y; j < y + h; j++) for (let i = x; i < x + w; i++) out.set([level, 0.8 * level, 0.7 * level], 4 * (j * W + i));
  return out;
}

// The deviation of shown from truth over the pixels in rect (colour only).
function deviation(shown, truth, { x = 0, y = 0, w = W, h = H } = {}) {
  let sum = 0;
  let n = 0;
  for (let j = y; j < y + h; j++) {
    for (let i = x; i < x + w; i++) {
      for (let c = 0; c < 3; c++) {
        const e = shown[4 * (j * W + i) + c] - truth[4 * (j * W + i) + c];
        sum += e * e;
        n++;
      }
    }
  }
  return Math.sqrt(sum / n);
}

function feed(frames) {
  let grain = startGrain();
  return frames.map((f) => {
    const shown = Uint8ClampedArray.from(f);
    grain = average(grain, shown, W, H);
    return shown;
  });
}

test('the grain of a still picture falls to well under half, whatever its amount', () => {
  const truth = room();
  for (const sigma of [1.5, 3, 6]) {
    const grain = grainer(sigma);
    const shown = feed(Array.from({ length: 20 }, () => grain(truth)));
    const first = deviation(shown[0], truth);
    const last = deviation(shown.at(-1), truth);
    assert.ok(first > 0.8 * sigma, `the first frame is shown as it is (${first} at ${sigma})`);
    assert.ok(last < 0.5 * sigma, `after 20 frames of grain ${sigma}: ${last}`);
  }
});

test('a hand coming into view is shown whole on its first frame, and only the still room is averaged', () => {
  // x, y, w, h of the patch, the grain
  const cases = [
    [20, 10, 6, 8, 3],
    [3, 30, 4, 10, 6],
    [blockSize * 3, blockSize * 2, blockSize, blockSize, 2],
    [50, 40, 14, 8, 4],
  ];
  for (const [x, y, w, h, sigma] of cases) {
    const grain = grainer(sigma);
    const before = Array.from({ length: 10 }, () => grain(room()));
    const hand = withPatch(room(), x, y, w, h);
    const shown = feed([...before, grain(hand)]).at(-1);
    const patch = { x, y, w, h };
    assert.ok(deviation(shown, hand, patch) < 1.5 * sigma, `the patch at ${x},${y} as the frame shows it (${deviation(shown, hand, patch)})`);
    // Far from the patch the grain is already averaged down.
    const far = x < W / 2 ? { x: W - 16, y: 0, w: 16, h: 16 } : { x: 0, y: 0, w: 16, h: 16 };
    assert.ok(deviation(shown, room(), far) < 0.6 * sigma, `the room away from the patch (${deviation(shown, room(), far)})`);
  }
});

test('a change over the whole picture (a scene cut, the camera moved) is shown at once, never blended', () => {
  const grain = grainer(4);
  const other = room().map((v, i) => (i % 4 === 3 ? v : 90 - v));
  const shown = feed([...Array.from({ length: 10 }, () => grain(room())), grain(other)]).at(-1);
  assert.ok(deviation(shown, other) < 5, `the new picture as it is (${deviation(shown, other)})`);
});

test('a picture without grain is shown exactly, still or moving', () => {
  const still = Uint8ClampedArray.from(room(), (v) => Math.round(v));
  const moved = Uint8ClampedArray.from(withPatch(room(), 10, 10, 3, 3, 50), (v) => Math.round(v));
  const shown = feed([still, still, moved, moved]);
  assert.deepEqual(shown[1], still);
  assert.deepEqual(shown[2], moved);
  assert.deepEqual(shown[3], moved);
});

test('a frame of another size starts the average again', () => {
  const grain = grainer(3);
  let state = startGrain();
  for (let i = 0; i < 5; i++) state = average(state, grain(room()), W, H);
  const small = new Uint8ClampedArray(32 * 24 * 4).fill(200);
  const shown = Uint8ClampedArray.from(small);
  state = average(state, shown, 32, 24);
  assert.deepEqual(shown, small);
  assert.equal(state.width, 32);
});

// A dark, noisy room as a webcam at high gain gives it, its grain partly in
// each colour channel, and a hand holding two fingers up that moves 8–12 px
// a frame over its wall. Returns { w, h, frames, wall, skin }: each frame
// { noisy, hand } (hand: 1 where the pixel is the hand's), wall and skin
// their colours without grain.
function movingHand({ frames, exposure, noise, common }) {
  const w = 160;
  const h = 120;
  let s = 5;
  const rand = () => {
    s = (s * 48271) % 2147483647;
    return s / 2147483647;
  };
  const normal = () => Math.sqrt(-2 * Math.log(rand() + 1e-12)) * Math.cos(2 * Math.PI * rand());
  const lift = 8;
  const dim = (lit) => lit.map((v) => lift + v * exposure * (1 - lift / 255));
  const wall = dim([150, 150, 155]);
  const skin = dim([215, 165, 140]);
  // Palm 26 × 50 up from the bottom, fingers 7 wide and 30 long, 5 apart.
  const isHand = (x, y, left) => {
    const u = x - left;
    if (y >= 70 && u >= 0 && u < 26) return true;
    return y >= 40 && y < 70 && ((u >= 3 && u < 10) || (u >= 15 && u < 22));
  };
  let left = 20;
  let way = 1;
  const out = [];
  for (let k = 0; k < frames; k++) {
    if (k > 0) {
      if (left + way * 12 > w - 30 || left + way * 12 < 4) way = -way;
      left += way * (8 + Math.round(4 * rand()));
    }
    const noisy = new Uint8ClampedArray(w * h * 4);
    const hand = new Uint8Array(w * h);
    for (let p = 0; p < w * h; p++) {
      hand[p] = isHand(p % w, Math.floor(p / w), left) ? 1 : 0;
      const colour = hand[p] ? skin : wall;
      const shared = normal();
      for (let c = 0; c < 3; c++) {
        noisy[4 * p + c] = colour[c] + noise * (common * shared + Math.sqrt(1 - common * common) * normal());
      }
      noisy[4 * p + 3] = 255;
    }
    out.push({ noisy, hand });
  }
  return {
    w, h, frames: out, wall, skin,
  };
}

test('a hand that moves while it holds two fingers up is shown where the newest frame has it, with no trail', () => {
  // exposure, noise, the share of the grain all channels have
  const rooms = [
    [0.22, 10, 0.5],
    [0.22, 12, 0.3],
    [0.3, 8, 0.8],
  ];
  for (const [exposure, noise, common] of rooms) {
    const {
      w, h, frames, wall, skin,
    } = movingHand({
      frames: 14, exposure, noise, common,
    });
    const towards = skin.map((v, c) => v - wall[c]);
    const size = towards.reduce((a, v) => a + v * v, 0);
    // How much of the way from the wall to the skin pixel p is shown.
    const share = (shown, p) => towards.reduce((a, v, c) => a + (shown[4 * p + c] - wall[c]) * v, 0) / size;
    let grain = startGrain();
    frames.forEach(({ noisy, hand }, k) => {
      const shown = Uint8ClampedArray.from(noisy);
      grain = average(grain, shown, w, h);
      if (k < 3) return;
      // The wall where the hand was on one of the three frames before, and
      // the hand.
      let trail = 0;
      let left = 0;
      let onHand = 0;
      let handPixels = 0;
      for (let p = 0; p < w * h; p++) {
        if (hand[p]) {
          onHand += share(shown, p);
          handPixels++;
        } else if ([1, 2, 3].some((j) => frames[k - j].hand[p])) {
          trail += share(shown, p);
          left++;
        }
      }
      // Before, the blocks a finger had left passed for grain and faded by
      // a quarter a frame (a third of the hand's difference was left), and
      // the hand came in at a third of its own.
      const room = `exposure ${exposure}, grain ${noise}, frame ${k}`;
      assert.ok(trail / left < 0.25, `the wall the hand left shows ${(trail / left).toFixed(2)} of it (${room})`);
      assert.ok(onHand / handPixels > 0.75, `the hand is shown at ${(onHand / handPixels).toFixed(2)} of itself (${room})`);
    });
  }
});

// Frames whose every pixel's outcome follows from the rule alone: a base
// picture, then a frame that differs from it by a checkerboard of ±a in
// every channel (a block's mean change is a, its signed mean 0: grain), a
// different a in bands of blocks so that the median block is a known one,
// bands over the block limit, patches that move one way (their blocks and
// two around shown raw), and
// single pixels that jump by just over or under the pixel limit. Each
// pixel is then either shown as the frame has it, or its average kept
// exactly as a Float32Array keeps sum + newest × change, and shown as
// bytes round it.
test('every pixel is averaged or shown raw exactly as the rule says, for the frame\'s median grain', () => {
  const cases = [
    // w, h, the bands' grain (one band a row of blocks), patches [x, y, w, h] in pixels, jumps [x, y, by]
    {
      w: 64, h: 48, bands: [1, 1, 1, 2, 2, 2], patches: [], jumps: [[9, 9, 11], [10, 9, 10]],
    },
    {
      w: 64, h: 48, bands: [1, 2, 2, 3, 3, 3], patches: [[16, 16, 8, 8]], jumps: [[2, 2, 12], [60, 44, 13]],
    },
    {
      w: 61, h: 45, bands: [2, 4, 4, 4, 2, 2], patches: [[56, 40, 5, 5]], jumps: [[3, 3, 26], [40, 20, 24]],
    },
    {
      w: 80, h: 56, bands: [1, 1, 1, 1, 2, 2, 1], patches: [[0, 0, 8, 8], [70, 30, 10, 8]], jumps: [[40, 10, 7], [41, 11, 6]],
    },
  ];
  for (const {
    w, h, bands, patches, jumps,
  } of cases) {
    const label = `${w}×${h}, grain ${bands}`;
    const base = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < base.length; i++) base[i] = i % 4 === 3 ? 255 : 60 + ((i * 7) % 50);
    const next = Uint8ClampedArray.from(base);
    const across = Math.ceil(w / blockSize);
    const down = Math.ceil(h / blockSize);
    const raw = new Uint8Array(w * h);
    const rawBlocks = new Uint8Array(across * down);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const a = bands[Math.floor(y / blockSize)];
        for (let c = 0; c < 3; c++) next[4 * (y * w + x) + c] += (x + y) % 2 ? a : -a;
      }
    }
    for (const [px, py, pw, ph] of patches) {
      for (let y = py; y < py + ph; y++) for (let x = px; x < px + pw; x++) for (let c = 0; c < 3; c++) next[4 * (y * w + x) + c] = 200;
      for (let by = Math.floor(py / blockSize); by <= Math.floor((py + ph - 1) / blockSize); by++) {
        for (let bx = Math.floor(px / blockSize); bx <= Math.floor((px + pw - 1) / blockSize); bx++) {
          for (let j = Math.max(0, by - besideBlocks); j <= Math.min(down - 1, by + besideBlocks); j++) {
            for (let i = Math.max(0, bx - besideBlocks); i <= Math.min(across - 1, bx + besideBlocks); i++) rawBlocks[j * across + i] = 1;
          }
        }
      }
    }
    // The median block's grain: the blocks' a in order, those with a patch
    // last (they changed by far more); a jump raises its block's a a
    // little, so each is put where that leaves the median as it is.
    const grains = [];
    for (let by = 0; by < down; by++) {
      for (let bx = 0; bx < across; bx++) {
        const patched = patches.some(([px, py, pw, ph]) => px < (bx + 1) * blockSize && px + pw > bx * blockSize && py < (by + 1) * blockSize && py + ph > by * blockSize);
        grains.push(patched ? Infinity : bands[by]);
      }
    }
    grains.sort((p, q) => p - q);
    const level = Math.max(floorLevel, grains[grains.length >> 1]);
    // Blocks whose grain is over the limit moved, by themselves.
    for (let k = 0; k < rawBlocks.length; k++) if (bands[Math.floor(k / across)] > blockOver * level) rawBlocks[k] = 1;
    const limit = (pixelOver * level) / 0.8;
    for (const [x, y, by] of jumps) {
      // Over the limit with the checkerboard's own step added, or under it.
      next[4 * (y * w + x)] = base[4 * (y * w + x)] + by;
      if (Math.abs(next[4 * (y * w + x)] - base[4 * (y * w + x)]) > limit) raw[y * w + x] = 1;
    }
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) if (rawBlocks[Math.floor(y / blockSize) * across + Math.floor(x / blockSize)]) raw[y * w + x] = 1;
    }
    assert.ok(raw.some((r) => r === 0), `${label}: some pixels are averaged`);
    let grain = average(startGrain(), Uint8ClampedArray.from(base), w, h);
    const shown = Uint8ClampedArray.from(next);
    grain = average(grain, shown, w, h);
    assert.equal(grain.level, level, `${label}: the grain's level is the median block's`);
    for (let p = 0; p < w * h; p++) {
      for (let c = 0; c < 3; c++) {
        const i = 4 * p + c;
        const kept = raw[p] ? next[i] : Math.fround(base[i] + newest * (next[i] - base[i]));
        assert.equal(grain.sum[i], kept, `${label}: pixel ${p % w},${Math.floor(p / w)} channel ${c}: kept`);
        assert.equal(shown[i], raw[p] ? next[i] : Uint8ClampedArray.of(kept)[0], `${label}: pixel ${p % w},${Math.floor(p / w)} channel ${c}: shown`);
      }
    }
  }
});

// With a table (light.mjs tableFor), each shown byte is the one shown
// without it, put through the table: a pixel averaged is rounded to its
// byte first, ties to even as the bytes keep it; one shown raw, a moved
// block, a first frame alike. The average is kept as without it, and the
// table is chosen by this frame's level.
test('a table given: every shown byte is the one shown without it, through the table; the average the same', () => {
  // A table that tells neighbouring levels apart, odd and even alike.
  const table = Uint8Array.from({ length: 256 }, (_, v) => (v * 37 + 11) % 256);
  // Ties: sums that put an average on a half level, both sides of even.
  const ties = new Float32Array(W * H * 4);
  for (let i = 0; i < ties.length; i++) ties[i] = i % 4 === 3 ? 255 : 40 + (i % 23);
  const tiesNext = Uint8ClampedArray.from(ties, (v, i) => (i % 4 === 3 ? v : v + ((i >> 2) % 2 ? 2 : -2)));
  const grain = grainer(6);
  const frames = [Uint8ClampedArray.from(ties), tiesNext];
  for (let k = 0; k < 6; k++) frames.push(grain(withPatch(room(), 5 + 6 * k, 10, 12, 14)));
  frames.push(grain(room().map((v, i) => (i % 4 === 3 ? v : v + 60))));
  let plain = startGrain();
  let tabled = startGrain();
  let halves = 0;
  for (const [k, frame] of frames.entries()) {
    const a = Uint8ClampedArray.from(frame);
    const b = Uint8ClampedArray.from(frame);
    for (let i = 0; plain && i < a.length; i++) if (Math.fround(plain.sum[i] + newest * (a[i] - plain.sum[i])) % 1 === 0.5) halves++;
    plain = average(plain, a, W, H);
    const asked = [];
    tabled = average(tabled, b, W, H, (level) => {
      asked.push(level);
      return table;
    });
    assert.deepEqual(asked, [plain.level], `frame ${k}: the table asked for once, by the frame's level`);
    assert.equal(tabled.level, plain.level, `frame ${k}: the level`);
    assert.deepEqual(tabled.sum, plain.sum, `frame ${k}: the average kept`);
    for (let i = 0; i < a.length; i++) {
      const want = i % 4 === 3 ? a[i] : table[a[i]];
      if (b[i] !== want) assert.fail(`frame ${k}, byte ${i}: ${b[i]}, want ${want} (${a[i]} through the table)`);
    }
  }
  assert.ok(halves > 100, `ties met: ${halves}`);
  // No table: the shown bytes are the untouched average's.
  const c = Uint8ClampedArray.from(frames[1]);
  const d = Uint8ClampedArray.from(frames[1]);
  average(average(startGrain(), Uint8ClampedArray.from(frames[0]), W, H), c, W, H);
  average(average(startGrain(), Uint8ClampedArray.from(frames[0]), W, H), d, W, H, () => null);
  assert.deepEqual(d, c);
});

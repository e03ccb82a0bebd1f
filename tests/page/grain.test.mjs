// A dark frame's grain averaged where the picture is still: the grain of a
// still picture falls, and whatever moves is shown as the newest frame has
// it, from its first frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { average, blockSize, startGrain } from '../../assets/grain.mjs';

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

// Where the picture changed, on probe-sized luma: a hand raised is found
// where it came up; grain, a change of exposure and a change of the whole
// picture are not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  boxMean, mostOf, startMotion, typical, watch,
} from '../../assets/motion.mjs';

const W = 64;
const H = 48;

// A room: a seeded texture of wall, shelves and furniture, 40 … 200.
function room(seed = 1) {
  let s = seed;
  const rand = () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s / 2147483648;
  };
  const out = new Float32Array(W * H);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) out[y * W + x] = 120 + 50 * Math.sin(x / 3 + y / 7) + 30 * rand();
  }
  return out;
}

const bytes = (values) => Uint8Array.from(values, (v) => Math.max(0, Math.min(255, Math.round(v))));

// Grain of the given deviation, new on every call (seeded).
function grainer(sigma, seed = 7) {
  let s = seed;
  const rand = () => {
    s = (s * 48271) % 2147483647;
    return s / 2147483647;
  };
  return (values) => values.map((v) => v + sigma * Math.sqrt(-2 * Math.log(rand() + 1e-12)) * Math.cos(2 * Math.PI * rand()));
}

// Feeds frames; returns what each frame reported.
function feed(frames) {
  let motion = startMotion();
  return frames.map((f) => {
    const out = watch(motion, bytes(f), W, H);
    motion = out.motion;
    return out.changed;
  });
}

// A hand of bright skin with dark gaps between the fingers, w × h probe
// points at (x, y).
function withHand(values, x, y, w = 3, h = 4) {
  const out = Float32Array.from(values);
  for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) out[(y + j) * W + x + i] = i % 2 ? 60 : 230;
  return out;
}

test('a still picture is no change, however grainy, and the first frame only sets what is still', () => {
  const still = room();
  assert.deepEqual(feed([still, still, still]), [null, null, null]);
  for (const sigma of [1, 2.5, 4]) {
    const grain = grainer(sigma);
    const seen = feed(Array.from({ length: 30 }, () => grain(still)));
    assert.deepEqual(seen.filter(Boolean), [], `grain of ${sigma} levels`);
  }
  assert.equal(feed([withHand(room(), 30, 10)])[0], null, 'nothing to compare the first frame with');
});

test('a hand raised is found where it came up, in a grainy room too', () => {
  // Grain as the probe sees it: a camera's, averaged over the pixels each
  // probe point is drawn from.
  const cases = [
    // x, y (probe points), grain
    [30, 10, 0],
    [5, 3, 0],
    [58, 40, 0],
    [30, 10, 3],
    [12, 30, 3],
  ];
  for (const [x, y, sigma] of cases) {
    const grain = sigma ? grainer(sigma) : (v) => v;
    const before = Array.from({ length: 5 }, () => grain(room()));
    const seen = feed([...before, grain(withHand(room(), x, y))]);
    assert.deepEqual(seen.slice(0, 5), [null, null, null, null, null], `${x},${y}: nothing before it`);
    const r = seen[5];
    assert.ok(r, `${x},${y} grain ${sigma}: a change`);
    assert.ok(r.x <= x / W && r.y <= y / H && r.x + r.w >= (x + 3) / W && r.y + r.h >= (y + 4) / H, `${x},${y}: ${JSON.stringify(r)} holds the hand`);
    assert.ok(r.w <= 0.15 && r.h <= 0.2, `${x},${y}: ${JSON.stringify(r)} is about the hand's size`);
    assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.w <= 1 + 1e-9 && r.y + r.h <= 1 + 1e-9, 'inside the frame');
  }
});

test('the change is seen for a few frames, then what came is part of the picture', () => {
  const raised = withHand(room(), 20, 20);
  const seen = feed([room(), room(), ...Array.from({ length: 40 }, () => raised)]);
  assert.ok(seen[2] && seen[3], 'seen on the frame it came, and after');
  assert.deepEqual(seen.slice(-10), new Array(10).fill(null), 'a hand held still is no longer a change');
});

test('a picture exposed darker or brighter, or a flat wall dimming, is no change', () => {
  const cases = [
    // what the frame became, in terms of the room
    ['exposure × 0.7', (v) => v * 0.7],
    ['exposure × 1.3', (v) => v * 1.3],
    ['lights down to 0.5', (v) => v * 0.5],
  ];
  for (const [what, change] of cases) {
    const r = room();
    const seen = feed([r, r, r.map(change)]);
    assert.equal(seen[2], null, what);
  }
  const wall = new Float32Array(W * H).fill(150);
  assert.equal(feed([wall, wall, wall.map((v) => v - 40)])[2], null, 'a flat wall a shade darker');
});

test('a change over most of the picture is nowhere in particular', () => {
  const other = Float32Array.from({ length: W * H }, (_, i) => 120 + 60 * Math.sin((i % W) / 2.3 + Math.floor(i / W) / 1.7));
  const seen = feed([room(), room(), other]);
  assert.equal(seen[2], null, 'another picture altogether');
  // Just under the share: still a place.
  const part = Float32Array.from(room());
  const rows = Math.floor((0.8 * mostOf * H));
  for (let i = 0; i < rows * W; i++) part[i] = other[i];
  const r = feed([room(), room(), part])[2];
  assert.ok(r && r.y < 0.05 && r.h <= (rows + 3) / H, `the top ${rows} rows: ${JSON.stringify(r)}`);
});

test('a change over most of the picture says so; grain and a hand raised do not', () => {
  const other = Float32Array.from({ length: W * H }, (_, i) => 120 + 60 * Math.sin((i % W) / 2.3 + Math.floor(i / W) / 1.7));
  const everywhere = (frames) => {
    let motion = startMotion();
    return frames.map((f) => {
      const out = watch(motion, bytes(f), W, H);
      motion = out.motion;
      return out.everywhere;
    });
  };
  assert.deepEqual(everywhere([room(), room(), other]), [false, false, true], 'another picture altogether');
  const grain = grainer(3);
  assert.deepEqual(everywhere([grain(room()), grain(room()), grain(room())]), [false, false, false], 'grain');
  assert.deepEqual(everywhere([room(), room(), withHand(room(), 30, 10)]), [false, false, false], 'a hand raised');
});

test('a hand too small to count as a change is still a stir where it came; grain is none', () => {
  const stirs = (frames) => {
    let motion = startMotion();
    return frames.map((f) => {
      const out = watch(motion, bytes(f), W, H);
      motion = out.motion;
      return out.changed ? 'changed' : out.stir;
    });
  };
  for (const sigma of [1, 2.5]) {
    const grain = grainer(sigma);
    assert.deepEqual(stirs(Array.from({ length: 30 }, () => grain(room()))).filter(Boolean), [], `grain of ${sigma} levels`);
    const seen = stirs([...Array.from({ length: 5 }, () => grain(room())), grain(withHand(room(), 40, 12, 1, 2))]).at(-1);
    assert.ok(seen, `grain of ${sigma}: a 1 × 2 hand seen`);
    assert.notEqual(seen, 'changed', 'too small to count as a change');
    assert.ok(Math.abs(seen.x - 40 / W) <= 2 / W && Math.abs(seen.y - 12 / H) <= 2 / H, `where it came: ${JSON.stringify(seen)}`);
  }
});

// The typical change and the neighbourhood mean are taken on every frame, so
// they are written for speed; these hold them to their plain definitions.
test('the typical change is the median rounded to a level, also a hair either side of a half level', () => {
  const f32 = (v) => Math.fround(v);
  const plain = (values) => {
    const levels = Array.from(values, (v) => Math.min(255, Math.round(v))).sort((a, b) => a - b);
    return levels[Math.ceil(levels.length / 2) - 1];
  };
  for (let level = 0; level <= 256; level++) {
    const half = f32(level + 0.5);
    // The float32 values just below and at the half level, and above 255.
    const below = new Float32Array([half]);
    new Uint32Array(below.buffer)[0] -= 1;
    for (const v of [below[0], half, f32(level), f32(level + 0.25), f32(level + 0.75)]) {
      for (const values of [[v], [0, v, v], [v, v, 300], [0, 0, v, v]]) {
        const of = Float32Array.from(values);
        assert.equal(typical(of), plain(of), `${Array.from(of)}`);
      }
    }
  }
});

test('the neighbourhood mean is that of the points inside the picture, to the bit', () => {
  let s = 3;
  const rand = () => {
    s = (s * 48271) % 2147483647;
    return s / 2147483647;
  };
  for (const [width, height] of [[1, 1], [2, 3], [3, 3], [5, 4], [W, H]]) {
    // Changes of detail from none to the largest there is.
    const values = Float32Array.from({ length: width * height }, () => (rand() < 0.5 ? 1 : 2000) * rand());
    const plain = new Float32Array(width * height);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        let sum = 0;
        let n = 0;
        for (let j = y - 1; j <= y + 1; j++) {
          for (let i = x - 1; i <= x + 1; i++) {
            if (i < 0 || j < 0 || i >= width || j >= height) continue;
            sum += values[j * width + i];
            n += 1;
          }
        }
        plain[y * width + x] = sum / n;
      }
    }
    assert.deepEqual(boxMean(values, width, height), plain, `${width} × ${height}`);
  }
});

test('a change\'s peak: none on a still frame, and larger for a hand brighter against the room', () => {
  const still = room();
  const grain = grainer(2);
  // A patch of the room brightened by lift, at the same place.
  const lifted = (lift) => {
    const out = Float32Array.from(still);
    for (let j = 0; j < 5; j++) for (let i = 0; i < 4; i++) out[(20 + j) * W + 30 + i] += lift;
    return out;
  };
  const peakOf = (frame) => {
    let motion = watch(startMotion(), bytes(still), W, H).motion;
    for (let k = 0; k < 10; k++) motion = watch(motion, bytes(grain(still)), W, H).motion;
    return watch(motion, bytes(frame), W, H);
  };
  assert.equal(watch(startMotion(), bytes(still), W, H).peak, 0, 'a first frame');
  const [faint, bright] = [peakOf(lifted(30)), peakOf(lifted(70))];
  assert.ok(faint.changed || faint.stir, 'the faint patch is seen');
  assert.ok(bright.peak > 1.5 * faint.peak, `brighter, stronger: ${bright.peak} against ${faint.peak}`);
  assert.ok(peakOf(grain(still)).peak < faint.peak, 'grain alone weaker than either');
});

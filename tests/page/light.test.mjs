// When a frame counts as dark, what it is mapped to, and that a well-lit
// frame reaches the detector untouched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  blackShare, cellStretch, filterFor, levels, lumaOf, lumaStats, maxGain, meanBelow, probeSize, shown, stretched, tail, target, whiteBelow,
} from '../../assets/light.mjs';

const close = (a, b, what, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${what}: ${a} against ${b}`);

// RGBA bytes of grey pixels with these values, in order.
function pixels(values) {
  const out = new Uint8ClampedArray(values.length * 4);
  values.forEach((v, i) => out.set([v, v, v, 255], i * 4));
  return out;
}

test('luma statistics: the mean, and the percentiles a small bright or dark patch does not move', () => {
  const flat = lumaStats(pixels(new Array(100).fill(51)));
  close(flat.mean, 0.2, 'mean of a flat frame');
  close(flat.low, 0.2, 'its black');
  close(flat.high, 0.2, 'its white');
  // 1000 values 0 … 255 spread evenly: the tails are cut at their share.
  const ramp = Array.from({ length: 1000 }, (_, i) => Math.floor((i * 256) / 1000));
  const r = lumaStats(pixels(ramp));
  close(r.low, ramp[Math.ceil(tail * 1000) - 1] / 255, 'black of a ramp');
  close(r.high, ramp[Math.ceil((1 - tail) * 1000) - 1] / 255, 'white of a ramp');
  // A lamp on 1 % of a dark frame leaves its white where the room is.
  const lamp = lumaStats(pixels([...new Array(990).fill(40), ...new Array(10).fill(255)]));
  close(lamp.high, 40 / 255, 'white beside a lamp');
  // Luma weighs green most, blue least.
  const green = lumaStats(Uint8ClampedArray.from([0, 255, 0, 255]));
  const blue = lumaStats(Uint8ClampedArray.from([0, 0, 255, 255]));
  assert.ok(green.mean > 0.55 && blue.mean < 0.15, `green ${green.mean}, blue ${blue.mean}`);
});

// Luma is read from every frame, so it is written for speed; this holds it
// to its definition for every colour there is.
test('the luma of every colour is its weighted sum, rounded', () => {
  const rgba = new Uint8ClampedArray(4 * 256 * 256);
  for (let r = 0; r < 256; r++) {
    for (let i = 0; i < 256 * 256; i++) rgba.set([r, i >> 8, i & 255, 255], 4 * i);
    const luma = lumaOf(rgba);
    for (let i = 0; i < 256 * 256; i++) {
      const want = Math.round(0.299 * r + 0.587 * (i >> 8) + 0.114 * (i & 255));
      if (luma[i] !== want) assert.fail(`rgb ${r} ${i >> 8} ${i & 255}: ${luma[i]}, not ${want}`);
    }
  }
});

test('a frame is dark only when its white and its mean are low', () => {
  const cases = [
    // mean, low, high, dark
    [0.48, 0.02, 0.95, false], // a well-lit room
    [0.27, 0.03, 0.9, false], // a dark scene with a bright part: as shot
    [0.3, 0.02, whiteBelow, false], // white at the limit
    [0.3, 0.02, whiteBelow - 0.01, true],
    [0.37, 0.31, 0.68, false], // flat and grey, its black high (a test pattern)
    [0.2, 0.06, 0.35, true], // a dimmed room
    [meanBelow, 0.06, 0.5, false], // a lit frame that is mostly a grey wall
    [meanBelow - 0.01, 0.06, 0.5, true],
    [0.3, 0.2, 0.45, true], // dimmed, its black lifted by flare
    [0.05, 0.02, 0.08, true], // nearly black
  ];
  for (const [mean, low, high, dark] of cases) {
    assert.equal(levels({ mean, low, high }) !== null, dark, JSON.stringify({ mean, low, high }));
  }
});

test('a dark frame is stretched gently: from a black point below its black, its white to the target, the gain bounded', () => {
  const cases = [
    // low, high: the frame's black and white
    [0.06, 0.35],
    [0.02, 0.5],
    [0.1, 0.3],
    [0.02, 0.08], // would need more than the largest gain
    [0.03, 0.03], // flat black
  ];
  for (const [low, high] of cases) {
    const s = levels({ mean: (low + high) / 2, low, high });
    const what = `${low} … ${high}`;
    assert.ok(s, `${what} is dark`);
    close(stretched(s, blackShare * low), 0, `${what}: its black point, below its black`);
    assert.ok(stretched(s, low) <= (1 - blackShare) * low * maxGain + 1e-9, `${what}: its black stays dark`);
    assert.ok(s.gain > 1 && s.gain <= maxGain, `${what}: gain ${s.gain}`);
    if ((high - blackShare * low) * maxGain >= target) close(stretched(s, high), target, `${what}: its white`);
    else close(s.gain, maxGain, `${what}: the gain at its bound`);
    assert.equal(stretched(s, 0), 0, 'nothing below black');
    assert.equal(stretched(s, 1), 1, 'nothing above white');
    // Order is kept.
    for (let v = 0; v < 1; v += 0.05) assert.ok(stretched(s, v + 0.05) >= stretched(s, v));
  }
});

// What a canvas does with the filter functions used, on one value 0 to 1.
function applyFilter(filter, v) {
  let out = v;
  for (const [, name, arg] of filter.matchAll(/(\w+)\(([^)]*)\)/g)) {
    const a = Number.parseFloat(arg);
    if (name === 'contrast') out = (out - 0.5) * a + 0.5;
    else if (name === 'brightness') out *= a;
    else if (name === 'blur') assert.match(arg, /^[0-9.]+px$/);
    else assert.fail(`unexpected filter ${name}`);
    out = Math.min(1, Math.max(0, out));
  }
  return out;
}

test('the canvas filter draws the same stretch, and softens it', () => {
  for (const s of [{ low: 0.06, gain: 3.1 }, { low: 0.02, gain: 4 }, { low: 0.2, gain: 1.5 }, { low: 0, gain: 2 }]) {
    const f = filterFor(s);
    assert.match(f, /blur\([0-9.]+px\)/, 'softened');
    for (let v = 0; v <= 1; v += 0.02) close(applyFilter(f, v), stretched(s, v), `${f} at ${v}`, 1e-6);
  }
});

// A canvas that records what was drawn on it; read back, its pixels are
// value, or what value(from) gives for the part of the source last drawn.
function canvas(value = 0) {
  const c = {
    width: 1,
    height: 1,
    draws: [],
    getContext: () => ({
      filter: 'none',
      drawImage(source, ...at) {
        c.draws.push({ source, at, filter: this.filter });
      },
      getImageData: (x, y, w, h) => ({
        data: pixels(new Array(w * h).fill(typeof value === 'function' ? value(c.draws.at(-1).at) : value)),
      }),
    }),
  };
  return c;
}

test('a well-lit frame goes to the detector as it is; a dark one, stretched on a canvas of its size', () => {
  const sources = [
    { videoWidth: 640, videoHeight: 480 },
    { displayWidth: 1280, displayHeight: 720, codedWidth: 1280, codedHeight: 736 },
    { width: 320, height: 240 },
  ];
  for (const source of sources) {
    const size = [source.videoWidth ?? source.displayWidth ?? source.width, source.videoHeight ?? source.displayHeight ?? source.height];
    // A grey wall (about 0.6) is well lit.
    const bright = canvas(150);
    bright.width = probeSize.width;
    bright.height = probeSize.height;
    const unused = canvas();
    assert.equal(shown(source, bright, unused), null, 'the frame itself');
    assert.deepEqual(unused.draws, [], 'nothing drawn');
    assert.deepEqual(bright.draws.map((d) => [d.source, ...d.at]), [[source, 0, 0, probeSize.width, probeSize.height]], 'measured whole on the probe');
    // A flat dark frame (about 0.16).
    const dim = canvas(40);
    dim.width = probeSize.width;
    dim.height = probeSize.height;
    const out = canvas();
    const dark = shown(source, dim, out);
    assert.deepEqual(out.draws, [], 'nothing drawn until the stretched frame is asked for');
    assert.equal(dark.image(), out);
    assert.equal(dark.image(), out, 'asked again, drawn once');
    assert.deepEqual([out.width, out.height], size, 'the canvas takes the frame\'s size');
    assert.equal(out.draws.length, 1);
    assert.deepEqual([out.draws[0].source, ...out.draws[0].at], [source, 0, 0, ...size], 'the whole frame, at its size');
    assert.equal(out.draws[0].filter, filterFor(dark.stretch));
  }
});

test('a cell of a dark frame is stretched by its own levels; a part that is not dark, only softened', () => {
  const source = { videoWidth: 640, videoHeight: 480 };
  // The frame is dark and flat; the cell at x 256 is a lamp, the one at 0
  // darker still than the frame.
  const probe = canvas((at) => (at.length === 4 ? 40 : at[0] === 256 ? 250 : 20));
  probe.width = probeSize.width;
  probe.height = probeSize.height;
  const dark = shown(source, probe, canvas());
  assert.ok(dark);
  const darker = dark.cellFilter(0, 0, 384, 288);
  assert.deepEqual(probe.draws.at(-1).at, [0, 0, 384, 288, 0, 0, probeSize.width, probeSize.height], 'the cell measured on the probe');
  assert.equal(darker, filterFor(levels({ mean: 20 / 255, low: 20 / 255, high: 20 / 255 })));
  assert.notEqual(darker, filterFor(dark.stretch), 'its own levels, not the frame\'s');
  const lamp = dark.cellFilter(256, 192, 384, 288);
  assert.equal(lamp, filterFor({ low: 0, gain: 1 }));
  for (let v = 0; v <= 1; v += 0.05) close(applyFilter(lamp, v), v, `the lamp's cell at ${v}`, 1e-9);
  assert.deepEqual(cellStretch({ mean: 0.6, low: 0.1, high: 0.9 }), { low: 0, gain: 1 });
  assert.deepEqual(cellStretch({ mean: 0.2, low: 0.1, high: 0.3 }), levels({ mean: 0.2, low: 0.1, high: 0.3 }));
});

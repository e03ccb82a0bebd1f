// A camera frame as a laptop webcam gives it with the lights lowered for a
// projector: a soft lens, the picture underexposed (darker), its black lifted
// by flare (less contrast), and the sensor's gain adding noise. Every amount
// is drawn from its range by a generator seeded with a name, so the same
// name always gives the same frame and different names spread over the
// ranges (nothing is tuned to one setting).
//
//   dimFrame(frame, seed, ranges?)  frame as frames.mjs ({ width, height, rgb }),
//                                   a new frame; seed: any string
//   dimFrames(frame, seed, count, { first, ranges })  its grains first … first + count − 1
//   dimRanges                       the default ranges
//   dimAmounts(seed, ranges?)       the amounts a seed draws
//   dimGrid                         rooms from mild to harsh, and lit: [{ name,
//                                   ranges, grains }] (grains: 1, one frozen
//                                   frame of grain; more: new on each frame)
//   dimCell(frame, cell, seed)      a grid cell's frames of frame (lit: [frame])

// exposure: the share of the light the sensor still gets (gamma-encoded
// values multiplied by it); lift: black level added, 0–255; noise: the
// standard deviation of the sensor noise, 0–255; blur: the lens's gaussian
// sigma in pixels; own: the share of the noise's deviation that is each
// channel's own rather than shared by the pixel's three (0: all shared, a
// grey grain; about 0.9: mostly per channel, as a webcam at high gain gives
// it before its own denoising).
export const dimRanges = {
  exposure: [0.22, 0.5],
  lift: [3, 18],
  noise: [2, 7],
  blur: [0.4, 1.1],
  own: [0.6, 0.6],
};

// The range of rooms a treatment of dark frames must meet: every exposure ×
// noise × grain in the channels × frozen or new grain, the lens's blur laid
// over them as a latin square (each blur once with each exposure and each
// noise), the black lifted as the default ranges draw it; and lit, the
// frames as they are. Cells are named e<exposure> n<noise> <grey|rgb>
// b<blur> <frozen|new>.
const gridExposure = [0.22, 0.45, 0.8];
const gridNoise = [2, 6, 12];
const gridOwn = { grey: 0, rgb: 0.9 };
const gridBlur = [0, 0.6, 1.2];
export const gridGrains = 8;
export const dimGrid = [
  { name: 'lit', ranges: null, grains: 1 },
  ...gridExposure.flatMap((exposure, e) => gridNoise.flatMap((noise, n) => Object.entries(gridOwn).flatMap(([tint, own], t) => {
    const blur = gridBlur[(e + n + t) % gridBlur.length];
    const ranges = {
      ...dimRanges, exposure: [exposure, exposure], noise: [noise, noise], blur: [blur, blur], own: [own, own],
    };
    return [['frozen', 1], ['new', gridGrains]].map(([kind, grains]) => ({
      name: `e${exposure} n${noise} ${tint} b${blur} ${kind}`, ranges, grains,
    }));
  }))),
];

// Small, fast and the same everywhere.
function generator(seed) {
  let h = 2166136261;
  for (let i = 0; i < seed.length; i++) h = Math.imul(h ^ seed.charCodeAt(i), 16777619);
  let a = h >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function dimAmounts(seed, ranges = dimRanges) {
  const random = generator(`amounts ${seed}`);
  const pick = ([lo, hi]) => lo + (hi - lo) * random();
  return {
    exposure: pick(ranges.exposure),
    lift: pick(ranges.lift),
    noise: pick(ranges.noise),
    blur: pick(ranges.blur),
    own: pick(ranges.own ?? dimRanges.own),
  };
}

function blurred(rgb, width, height, sigma) {
  if (sigma <= 0) return Float32Array.from(rgb);
  const radius = Math.max(1, Math.ceil(3 * sigma));
  const weights = [];
  let total = 0;
  for (let i = -radius; i <= radius; i++) {
    const w = Math.exp(-(i * i) / (2 * sigma * sigma));
    weights.push(w);
    total += w;
  }
  const k = weights.map((w) => w / total);
  const pass = (src, horizontal) => {
    const out = new Float32Array(src.length);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        for (let c = 0; c < 3; c++) {
          let s = 0;
          for (let i = -radius; i <= radius; i++) {
            const xx = horizontal ? Math.min(width - 1, Math.max(0, x + i)) : x;
            const yy = horizontal ? y : Math.min(height - 1, Math.max(0, y + i));
            s += k[i + radius] * src[(yy * width + xx) * 3 + c];
          }
          out[(y * width + x) * 3 + c] = s;
        }
      }
    }
    return out;
  };
  return pass(pass(Float32Array.from(rgb), true), false);
}

// The soft, underexposed frame's sensor noise: grain 0 and up.
function grained({ width, height }, soft, {
  exposure, lift, noise, own,
}, seed, grain) {
  const random = generator(grain ? `noise ${seed} ${grain}` : `noise ${seed}`);
  // Box–Muller, one normal value at a time.
  const normal = () => Math.sqrt(-2 * Math.log(1 - random())) * Math.cos(2 * Math.PI * random());
  const out = Buffer.alloc(soft.length);
  // The default's 0.8 and 0.6 exactly, so its frames stay as they were.
  const shared = own === 0.6 ? 0.8 : Math.sqrt(1 - own * own);
  for (let p = 0; p < soft.length; p += 3) {
    const common = normal();
    for (let c = 0; c < 3; c++) {
      const v = lift + soft[p + c] * exposure * (1 - lift / 255) + noise * (shared * common + own * normal());
      out[p + c] = Math.max(0, Math.min(255, Math.round(v)));
    }
  }
  return { width, height, rgb: out };
}

export const dimFrame = (frame, seed, ranges = dimRanges) => dimFrames(frame, seed, 1, { ranges })[0];

// Grains first … first + count − 1 of the same frame (grain 0 is dimFrame's;
// each the same amounts, the noise drawn anew, as a camera gives it from one
// frame to the next), the lens blurred once.
export function dimFrames(frame, seed, count, { first = 0, ranges = dimRanges } = {}) {
  const amounts = dimAmounts(seed, ranges);
  const soft = blurred(frame.rgb, frame.width, frame.height, amounts.blur);
  return Array.from({ length: count }, (_, k) => grained(frame, soft, amounts, seed, first + k));
}

export const dimCell = (frame, cell, seed) => (cell.ranges ? dimFrames(frame, seed, cell.grains, { ranges: cell.ranges }) : [frame]);

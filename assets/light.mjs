// What the hand detector is shown of a frame from a dimmed room. With the
// lights lowered for a projector a webcam's picture is dark and flat, and
// grainy: the sensor's gain adds noise that is large beside what is left of
// the picture. Measured, the grain is what makes the detector miss palms
// there; darkness alone costs little. Such a frame is stretched before the
// detector sees it, its darkest values to black and its brightest to near
// white by a gain chosen from the frame's own luma, and softened by about a
// pixel, which takes the grain out and leaves a hand. A well-lit frame is
// examined as it is, the camera's own picture.
//
// Pure rules on numbers, and one function, shown(), that is given the canvases
// to measure and draw on.

import { frameSize } from './views.mjs';

// The frame is measured on this many pixels: enough for its percentiles,
// cheap to read back.
export const probeSize = { width: 64, height: 48 };

// Luma percentiles taken as the frame's black and white: a lamp or a window
// that fills less than this share of the picture does not set the white.
export const tail = 0.02;

// A frame is dark when its white is below whiteBelow and its mean below
// meanBelow: measured on the shared scenes, a lit room's white is at 0.62 or
// above, a dimmed room's at 0.5 or below with a mean under 0.34. A lit frame
// that is mostly a mid-grey wall, or a flat test pattern, has a low white
// but a higher mean, and is examined as it is: softened, a small hand there
// is missed more often.
export const whiteBelow = 0.58;
export const meanBelow = 0.36;
// The white is stretched to target and the black point put at blackShare of
// the frame's black, the gain kept at most maxGain, so a frame that is
// nearly black is not made a picture of its noise. A stretch this gentle
// amplifies the grain less: measured on dimmed scenes, cells centred on the
// hand (of 0.6, 0.4 and 0.3 the frame) at palms of 24 and 18 px counted 163
// hands right of 240 against 144 with the white at 0.9 and the black at the
// frame's, and the whole frame at 18 px 18 of 40 against 1; any target of
// 0.5 to 0.6 with a black point of 0.25 to 0.5 of the frame's did about as
// well.
export const target = 0.6;
export const blackShare = 0.5;
export const maxGain = 4;
// The softening, a gaussian's deviation in the frame's pixels.
export const soften = 1;

// Luma (0 to 255) of RGBA bytes (as getImageData gives them), a value a
// pixel: Math.round of the weighted sum, taken as (sum + 0.5) | 0, which is
// the same for every colour and a third of the time.
export function lumaOf(rgba) {
  const out = new Uint8Array(rgba.length / 4);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j++) out[j] = (0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2] + 0.5) | 0;
  return out;
}

// { mean, low, high } of luma values (lumaOf), each 0 to 1; low and high the
// tail and 1 − tail percentiles.
function statsOf(luma) {
  const counts = new Uint32Array(256);
  let sum = 0;
  // Indexed: iterating a typed array is about three times slower.
  for (let i = 0; i < luma.length; i++) {
    const y = luma[i];
    counts[y] += 1;
    sum += y;
  }
  const n = luma.length;
  const at = (share) => {
    const rank = Math.max(0, Math.ceil(share * n) - 1);
    let seen = 0;
    for (let v = 0; v < 256; v++) {
      seen += counts[v];
      if (seen > rank) return v / 255;
    }
    return 1;
  };
  return { mean: sum / n / 255, low: at(tail), high: at(1 - tail) };
}

// The same of RGBA bytes.
export const lumaStats = (rgba) => statsOf(lumaOf(rgba));

// The stretch for a frame with these statistics: null to examine it as it
// is, else { low, gain }: a value v (0 to 1) is shown as (v − low) × gain.
export function levels(stats) {
  if (stats.high >= whiteBelow || stats.mean >= meanBelow) return null;
  const low = blackShare * stats.low;
  return { low, gain: Math.min(maxGain, target / Math.max(stats.high - low, 1e-3)) };
}

// The stretch of a part of a dark frame (a magnified cell), from that part's
// own levels: measured, a cell stretched by the whole frame's shows a far
// hand worse than one stretched by its own. A part that is not dark itself
// (a lamp, a lit screen) is drawn as it is, only softened.
export const cellStretch = (stats) => levels(stats) ?? { low: 0, gain: 1 };

// A value 0 to 1 as the stretch shows it.
export const stretched = ({ low, gain }, v) => Math.min(1, Math.max(0, (v - low) * gain));

// The canvas filter that draws the stretch, softened: brightness(b)
// multiplies v by b, contrast(c) then maps it to (v − ½)·c + ½; with
// c = 1 + 2·gain·low and b = gain / c the two give (v − low) × gain. In this
// order a value clipped between the two would be clipped at the end anyway.
export function filterFor({ low, gain }) {
  const c = 1 + 2 * gain * low;
  return `brightness(${gain / c}) contrast(${c}) blur(${soften}px)`;
}

// The stretch's levels as chromium's canvas draws filterFor's brightness and
// contrast: each a table of 256 levels, slope × level + 255 × intercept in
// single precision, truncated to a byte (brightness: slope b, no intercept;
// contrast: slope c, intercept ½ − ½c, c too taken in single precision).
// A frame's colours put through it are the bytes the filter would give
// before softening, so the stretch can be made in the grain average's own
// pass and only the softening left to the canvas (softenOnly): the same
// pixels, two filter layers fewer to draw. Checked against chromium's
// canvas on every level of 20,000 stretches (tests/browser/grain.test.mjs
// checks a few hundred): arithmetic in double precision differs in about
// one stretch in 700 by a level.
export function tableFor({ low, gain }) {
  const f = Math.fround;
  const c = 1 + 2 * gain * low;
  const slopeB = f(gain / c);
  const slopeC = f(c);
  const intercept = f(255 * f(0.5 - 0.5 * slopeC));
  const byte = (v) => Math.trunc(Math.min(255, Math.max(0, v)));
  return Uint8Array.from({ length: 256 }, (_, v) => byte(f(f(slopeC * byte(f(slopeB * v))) + intercept)));
}

// The filter that softens a frame already put through tableFor's table.
export const softenOnly = `blur(${soften}px)`;

const probePixels = (probe, source, ...from) => {
  const p = probe.getContext('2d', { willReadFrequently: true });
  p.drawImage(source, ...from, 0, 0, probe.width, probe.height);
  return p.getImageData(0, 0, probe.width, probe.height).data;
};
const measure = (probe, source, ...from) => lumaStats(probePixels(probe, source, ...from));

// The whole frame on the probe, read once for both its light and where it
// changed (motion.mjs): { stats, luma, width, height }.
export function readProbe(probe, source) {
  const luma = lumaOf(probePixels(probe, source));
  return {
    stats: statsOf(luma), luma, width: probe.width, height: probe.height,
  };
}

// What to show the detector of this frame (the video, a camera frame or any
// image with its size): null when it is well lit (the frame itself, and its
// cells as they are), else { image(), stretch, cellFilter }: image() the
// stretched frame, drawn on canvas when first asked for (a cell's turn needs
// only its part), and cellFilter(sx, sy, sw, sh) the filter to draw that
// part of the frame with, measured on it. probe: a small canvas to measure
// on (probeSize), read often; seen: what readProbe read of this frame;
// tabled: source is already put through tableFor(stretch), so image() only
// softens it (cellFilter is then not to be used: source is stretched).
export function shown(source, probe, canvas, seen = readProbe(probe, source), { tabled = false } = {}) {
  const stretch = levels(seen.stats);
  if (!stretch) return null;
  let drawn = false;
  return {
    image() {
      if (drawn) return canvas;
      drawn = true;
      const { width, height } = frameSize(source);
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      const c = canvas.getContext('2d');
      c.filter = tabled ? softenOnly : filterFor(stretch);
      c.drawImage(source, 0, 0, width, height);
      c.filter = 'none';
      return canvas;
    },
    stretch,
    cellFilter: (sx, sy, sw, sh) => filterFor(cellStretch(measure(probe, source, sx, sy, sw, sh))),
  };
}

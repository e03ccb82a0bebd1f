// A dark frame's grain averaged out over frames where the picture is still.
// A webcam's sensor gain in a dimmed room adds grain that is new on every
// frame, while the room and a held hand hardly move; measured on dimmed
// scenes, a far hand's palm is found far more often in the average of a few
// frames than in one. The average is kept only where nothing moved: each
// block of the frame whose pixels changed by more than grain does, or
// changed one way, with the blocks around it (and each pixel that changed
// by far more), is shown as the newest frame has it, so a hand coming
// into view is seen whole on its first frame and never fades in, and a
// moving hand leaves no trail of fingers behind. Lit frames are not
// averaged (light.mjs decides which are dark).
//
// One pure rule on RGBA bytes, average(), and averaged(), which is given the
// canvas to read and draw on.

import { frameSize } from './views.mjs';

// Blocks of this many pixels a side decide together whether they moved: the
// mean change of 64 pixels tells a hand's edge from grain where one pixel
// cannot.
export const blockSize = 8;
// The newest frame's share of the average where the picture is still: about
// the grain of seven frames averaged.
export const newest = 0.25;
// A block moved when its mean change is over this many times the grain's
// typical one; a pixel, over pixelOver times.
export const blockOver = 1.6;
export const pixelOver = 5;
// A block also moved when one colour's mean change, its sign kept, is over
// shiftOver times the grain's typical change, and over oneWayOver times the
// frame's median of it. Grain is as often up as down and cancels over a
// block's 64 pixels (to about a sixth of its typical change), while a
// hand's edge passing over a wall changes a block one way: in a dark, noisy
// room a finger barely brighter than the wall changes a block's mean change
// by less than grain does, and was left behind, fading. A camera's
// compression shifts each of its blocks of a still room a little one way,
// every frame anew: the median keeps those for grain.
export const shiftOver = 1;
export const oneWayOver = 4.5;
// The blocks up to this many from one that moved one way are shown as the
// newest frame has them too: the edge of a finger over a few of a block's
// pixels is too little to tell from grain, and, measured on moving hands in
// the noisiest rooms, the detector still miscounted or lost a hand with one
// block around it taken (a seam of averaged and raw blocks beside its
// fingers), not with two. A block that moved by its mean change alone
// resets only itself: compressed frames of a still room give some.
export const besideBlocks = 2;
// The grain's typical change (a block's mean, in levels) is taken from the
// frame's median block, never below floorLevel (a picture without grain
// still moves), and rises at most by riseBy a frame, so a frame that changed
// everywhere (a scene cut, the camera moved) does not pass for grain.
export const floorLevel = 1;
export const riseBy = 1.25;

// The average so far: null before a dark frame, and after a lit one.
export const startGrain = () => null;

// The value at index length >> 1 of values sorted, found by partitioning a
// copy: the same value, and sorting the blocks twice a frame was a sixth of
// the average's time.
function middle(values) {
  const a = Float32Array.from(values);
  const k = a.length >> 1;
  let lo = 0;
  let hi = a.length - 1;
  while (lo < hi) {
    const pivot = a[(lo + hi) >> 1];
    let i = lo;
    let j = hi;
    while (i <= j) {
      while (a[i] < pivot) i++;
      while (a[j] > pivot) j--;
      if (i <= j) {
        const t = a[i];
        a[i] = a[j];
        a[j] = t;
        i++;
        j--;
      }
    }
    if (k <= j) hi = j;
    else if (k >= i) lo = i;
    else break;
  }
  return a[k];
}

// The block-mean change of frame against the average (over its channels),
// the largest mean change of one channel with its sign kept (as a size),
// and the medians of both.
function blockChanges(sum, rgba, width, height) {
  const across = Math.ceil(width / blockSize);
  const down = Math.ceil(height / blockSize);
  const change = new Float32Array(across * down);
  const signed = new Float32Array(across * down * 3);
  for (let y = 0; y < height; y++) {
    const row = ((y / blockSize) | 0) * across;
    for (let bx = 0; bx < across; bx++) {
      const end = 4 * (y * width + Math.min(width, (bx + 1) * blockSize));
      let d = 0;
      let sr = 0;
      let sg = 0;
      let sb = 0;
      for (let i = 4 * (y * width + bx * blockSize); i < end; i += 4) {
        const r = rgba[i] - sum[i];
        const g = rgba[i + 1] - sum[i + 1];
        const b = rgba[i + 2] - sum[i + 2];
        d += Math.abs(r) + Math.abs(g) + Math.abs(b);
        sr += r;
        sg += g;
        sb += b;
      }
      const k = row + bx;
      change[k] += d;
      signed[3 * k] += sr;
      signed[3 * k + 1] += sg;
      signed[3 * k + 2] += sb;
    }
  }
  const oneWay = new Float32Array(across * down);
  for (let by = 0; by < down; by++) {
    const rows = Math.min(height, (by + 1) * blockSize) - by * blockSize;
    for (let bx = 0; bx < across; bx++) {
      const cols = Math.min(width, (bx + 1) * blockSize) - bx * blockSize;
      const k = by * across + bx;
      change[k] /= 3 * rows * cols;
      oneWay[k] = Math.max(Math.abs(signed[3 * k]), Math.abs(signed[3 * k + 1]), Math.abs(signed[3 * k + 2])) / (rows * cols);
    }
  }
  return {
    change, oneWay, across, down, median: middle(change), oneWayMedian: middle(oneWay),
  };
}

// Which blocks moved (1) against the grain's level, with those around the
// ones that moved one way.
function movedBlocks({
  change, oneWay, oneWayMedian, across, down,
}, level) {
  const oneWayAt = Math.max(shiftOver * level, oneWayOver * oneWayMedian);
  const moved = new Uint8Array(across * down);
  for (let k = 0; k < moved.length; k++) if (change[k] > blockOver * level) moved[k] = 1;
  for (let by = 0; by < down; by++) {
    for (let bx = 0; bx < across; bx++) {
      if (oneWay[by * across + bx] <= oneWayAt) continue;
      for (let j = Math.max(0, by - besideBlocks); j <= Math.min(down - 1, by + besideBlocks); j++) {
        moved.fill(1, j * across + Math.max(0, bx - besideBlocks), j * across + Math.min(across, bx + besideBlocks + 1));
      }
    }
  }
  return moved;
}

// Added to a value 0 to 255 and taken away again, in double precision,
// rounds it to the nearest integer, ties to even.
const toEven = 2 ** 52 + 2 ** 51;

// The colour bytes of each pixel from byte start to end put through a table
// of 256 levels, in place.
function throughTable(rgba, table, start = 0, end = rgba.length) {
  for (let i = start; i < end; i += 4) {
    rgba[i] = table[rgba[i]];
    rgba[i + 1] = table[rgba[i + 1]];
    rgba[i + 2] = table[rgba[i + 2]];
  }
}

// grain: startGrain() or what the last call returned; rgba: the newest
// frame's bytes (getImageData's), width × height, overwritten with the
// picture to show. Returns the average to give the next call. The first
// frame, and a frame of another size, is shown as it is. tableAt(level):
// null, or a table each shown byte of every colour is put through (light.mjs
// tableFor), chosen by the grain's level (null on a first frame); the
// average itself is kept as it was, untouched by it.
export function average(grain, rgba, width, height, tableAt = () => null) {
  if (!grain || grain.width !== width || grain.height !== height) {
    const first = { width, height, sum: Float32Array.from(rgba), level: null };
    const table = tableAt(null);
    if (table) throughTable(rgba, table);
    return first;
  }
  const { sum } = grain;
  const changes = blockChanges(sum, rgba, width, height);
  const { across, median } = changes;
  const level = Math.max(floorLevel, grain.level === null ? median : Math.min(median, grain.level * riseBy));
  const moved = movedBlocks(changes, level);
  const table = tableAt(level);
  // A block's mean absolute change is about 0.8 of a pixel's deviation.
  const jump = (pixelOver * level) / 0.8;
  for (let y = 0; y < height; y++) {
    const row = ((y / blockSize) | 0) * across;
    for (let bx = 0; bx < across; bx++) {
      const start = 4 * (y * width + bx * blockSize);
      const end = 4 * (y * width + Math.min(width, (bx + 1) * blockSize));
      if (moved[row + bx] === 1) {
        for (let i = start; i < end; i += 4) {
          sum[i] = rgba[i];
          sum[i + 1] = rgba[i + 1];
          sum[i + 2] = rgba[i + 2];
        }
        if (table) throughTable(rgba, table, start, end);
        continue;
      }
      for (let i = start; i < end; i += 4) {
        const r = rgba[i] - sum[i];
        const g = rgba[i + 1] - sum[i + 1];
        const b = rgba[i + 2] - sum[i + 2];
        if (Math.abs(r) > jump || Math.abs(g) > jump || Math.abs(b) > jump) {
          sum[i] = rgba[i];
          sum[i + 1] = rgba[i + 1];
          sum[i + 2] = rgba[i + 2];
          if (table) {
            rgba[i] = table[rgba[i]];
            rgba[i + 1] = table[rgba[i + 1]];
            rgba[i + 2] = table[rgba[i + 2]];
          }
        } else {
          // Shown as the Float32Array keeps it, without reading it back.
          const sr = Math.fround(sum[i] + newest * r);
          const sg = Math.fround(sum[i + 1] + newest * g);
          const sb = Math.fround(sum[i + 2] + newest * b);
          sum[i] = sr;
          sum[i + 1] = sg;
          sum[i + 2] = sb;
          if (table) {
            // The byte the array would round it to (to even, as
            // Uint8ClampedArray does), through the table.
            rgba[i] = table[(sr + toEven - toEven) | 0];
            rgba[i + 1] = table[(sg + toEven - toEven) | 0];
            rgba[i + 2] = table[(sb + toEven - toEven) | 0];
          } else {
            rgba[i] = sr;
            rgba[i + 1] = sg;
            rgba[i + 2] = sb;
          }
        }
      }
    }
  }
  return { width, height, sum, level };
}

// The picture of source (the video, a camera frame or any image with its
// size) to examine: when dark, averaged and drawn on canvas (an
// OffscreenCanvas, read often), through tableAt's table as average() takes
// it, else source itself, and the average dropped. Returns { grain, image }.
export function averaged(grain, source, canvas, dark, tableAt = undefined) {
  if (!dark) return { grain: startGrain(), image: source };
  const { width, height } = frameSize(source);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(source, 0, 0, width, height);
  const pixels = context.getImageData(0, 0, width, height);
  const next = average(grain, pixels.data, width, height, tableAt);
  context.putImageData(pixels, 0, 0);
  return { grain: next, image: canvas };
}

// A dark frame's grain averaged out over frames where the picture is still.
// A webcam's sensor gain in a dimmed room adds grain that is new on every
// frame, while the room and a held hand hardly move; measured on dimmed
// scenes, a far hand's palm is found far more often in the average of a few
// frames than in one. The average is kept only where nothing moved: each
// block of the frame whose pixels changed by more than grain does (and each
// pixel that changed by far more) is shown as the newest frame has it, so a
// hand coming into view is seen whole on its first frame and never fades
// in. Lit frames are not averaged (light.mjs decides which are dark).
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
// The grain's typical change (a block's mean, in levels) is taken from the
// frame's median block, never below floorLevel (a picture without grain
// still moves), and rises at most by riseBy a frame, so a frame that changed
// everywhere (a scene cut, the camera moved) does not pass for grain.
export const floorLevel = 1;
export const riseBy = 1.25;

// The average so far: null before a dark frame, and after a lit one.
export const startGrain = () => null;

// The block-mean change of frame against the average, and the median of it.
function blockChanges(sum, rgba, width, height) {
  const across = Math.ceil(width / blockSize);
  const down = Math.ceil(height / blockSize);
  const change = new Float32Array(across * down);
  for (let y = 0; y < height; y++) {
    const row = ((y / blockSize) | 0) * across;
    for (let bx = 0; bx < across; bx++) {
      const end = 4 * (y * width + Math.min(width, (bx + 1) * blockSize));
      let d = 0;
      for (let i = 4 * (y * width + bx * blockSize); i < end; i += 4) {
        d += Math.abs(rgba[i] - sum[i]) + Math.abs(rgba[i + 1] - sum[i + 1]) + Math.abs(rgba[i + 2] - sum[i + 2]);
      }
      change[row + bx] += d;
    }
  }
  for (let by = 0; by < down; by++) {
    const rows = Math.min(height, (by + 1) * blockSize) - by * blockSize;
    for (let bx = 0; bx < across; bx++) {
      const cols = Math.min(width, (bx + 1) * blockSize) - bx * blockSize;
      change[by * across + bx] /= 3 * rows * cols;
    }
  }
  const sorted = Float32Array.from(change).sort();
  return { change, across, median: sorted[sorted.length >> 1] };
}

// grain: startGrain() or what the last call returned; rgba: the newest
// frame's bytes (getImageData's), width × height, overwritten with the
// picture to show. Returns the average to give the next call. The first
// frame, and a frame of another size, is shown as it is.
export function average(grain, rgba, width, height) {
  if (!grain || grain.width !== width || grain.height !== height) {
    return { width, height, sum: Float32Array.from(rgba), level: null };
  }
  const { sum } = grain;
  const { change, across, median } = blockChanges(sum, rgba, width, height);
  const level = Math.max(floorLevel, grain.level === null ? median : Math.min(median, grain.level * riseBy));
  const moved = blockOver * level;
  // A block's mean absolute change is about 0.8 of a pixel's deviation.
  const jump = (pixelOver * level) / 0.8;
  for (let y = 0; y < height; y++) {
    const row = ((y / blockSize) | 0) * across;
    for (let bx = 0; bx < across; bx++) {
      const start = 4 * (y * width + bx * blockSize);
      const end = 4 * (y * width + Math.min(width, (bx + 1) * blockSize));
      const moving = change[row + bx] > moved;
      for (let i = start; i < end; i += 4) {
        const r = rgba[i] - sum[i];
        const g = rgba[i + 1] - sum[i + 1];
        const b = rgba[i + 2] - sum[i + 2];
        if (moving || Math.abs(r) > jump || Math.abs(g) > jump || Math.abs(b) > jump) {
          sum[i] = rgba[i];
          sum[i + 1] = rgba[i + 1];
          sum[i + 2] = rgba[i + 2];
        } else {
          sum[i] += newest * r;
          sum[i + 1] += newest * g;
          sum[i + 2] += newest * b;
          rgba[i] = sum[i];
          rgba[i + 1] = sum[i + 1];
          rgba[i + 2] = sum[i + 2];
        }
      }
    }
  }
  return { width, height, sum, level };
}

// The picture of source (the video, a camera frame or any image with its
// size) to examine: when dark, averaged and drawn on canvas (an
// OffscreenCanvas, read often), else source itself, and the average
// dropped. Returns { grain, image }.
export function averaged(grain, source, canvas, dark) {
  if (!dark) return { grain: startGrain(), image: source };
  const { width, height } = frameSize(source);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(source, 0, 0, width, height);
  const pixels = context.getImageData(0, 0, width, height);
  const next = average(grain, pixels.data, width, height);
  context.putImageData(pixels, 0, 0);
  return { grain: next, image: canvas };
}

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
  const count = new Float32Array(across * down);
  for (let y = 0; y < height; y++) {
    const row = Math.floor(y / blockSize) * across;
    for (let x = 0; x < width; x++) {
      const i = 4 * (y * width + x);
      const b = row + Math.floor(x / blockSize);
      change[b] += Math.abs(rgba[i] - sum[i]) + Math.abs(rgba[i + 1] - sum[i + 1]) + Math.abs(rgba[i + 2] - sum[i + 2]);
      count[b] += 3;
    }
  }
  for (let b = 0; b < change.length; b++) change[b] /= count[b];
  const sorted = Float32Array.from(change).sort();
  return { change, across, median: sorted[sorted.length >> 1] };
}

// grain: startGrain() or what the last call returned; rgba: the newest
// frame's bytes (getImageData's), width × height. Returns { grain, rgba }:
// the picture to show (new bytes) and the average to give the next call.
// The first frame, and a frame of another size, is shown as it is.
export function average(grain, rgba, width, height) {
  if (!grain || grain.width !== width || grain.height !== height) {
    return { grain: { width, height, sum: Float32Array.from(rgba), level: null }, rgba: Uint8ClampedArray.from(rgba) };
  }
  const { sum } = grain;
  const { change, across, median } = blockChanges(sum, rgba, width, height);
  const level = Math.max(floorLevel, grain.level === null ? median : Math.min(median, grain.level * riseBy));
  const moved = blockOver * level;
  // A block's mean absolute change is about 0.8 of a pixel's deviation.
  const jump = (pixelOver * level) / 0.8;
  const out = new Uint8ClampedArray(rgba.length);
  for (let y = 0; y < height; y++) {
    const row = Math.floor(y / blockSize) * across;
    for (let x = 0; x < width; x++) {
      const i = 4 * (y * width + x);
      const still = change[row + Math.floor(x / blockSize)] <= moved
        && Math.abs(rgba[i] - sum[i]) <= jump && Math.abs(rgba[i + 1] - sum[i + 1]) <= jump && Math.abs(rgba[i + 2] - sum[i + 2]) <= jump;
      for (let c = 0; c < 3; c++) {
        sum[i + c] = still ? sum[i + c] + newest * (rgba[i + c] - sum[i + c]) : rgba[i + c];
        out[i + c] = sum[i + c];
      }
      out[i + 3] = rgba[i + 3];
    }
  }
  return { grain: { width, height, sum, level }, rgba: out };
}

// The averaged picture of source (the video, a camera frame or any image
// with its size), drawn on canvas (an OffscreenCanvas, read often): { grain,
// image }, image the canvas.
export function averaged(grain, source, canvas, { width, height }) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(source, 0, 0, width, height);
  const next = average(grain, context.getImageData(0, 0, width, height).data, width, height);
  context.putImageData(new ImageData(next.rgba, width, height), 0, 0);
  return { grain: next.grain, image: canvas };
}

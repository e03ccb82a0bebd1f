// Where the picture changed: a hand being raised, a presenter stepping into
// view. The scan looks there first with small cells (views.mjs), since a
// hand at the back of a room is found far more often in a cell of a quarter
// of the frame than in the fixed grid's larger ones, and the grid takes a
// second to come round to it.
//
// Measured on the light probe's luma (light.mjs, 64 × 48): not the luma
// itself but its detail (the local gradient) against a background that
// follows the picture, so a webcam adjusting its exposure, or the lights
// going down, is no change, and a flat wall that turns a shade darker is
// none either. Pure functions on numbers.

// The share of the background the newest frame takes: a change is seen for
// a few frames, then the picture is the background again.
export const learnRate = 0.15;
// The smallest change of detail that counts (a change of gradient in luma
// levels, at a brightness of 48), and how far above the frame's typical change it must be: a grainy picture
// changes a little everywhere on every frame.
export const floor = 12;
export const overTypical = 4;
// Fewer points than this that changed are grain that happened to cluster:
// a hand raised at the back of a room is a few points, its arm more.
export const leastPoints = 3;
// A change over more than this share of the picture is the whole picture
// moving (the camera knocked, a light switched): nowhere in particular.
export const mostOf = 0.3;
// A hand raised at the back of a room may change too few points to count;
// the strongest change of a 2 × 2 block this many times the picture's
// typical change of a point is still a stir there. Measured on the shared
// scenes with a sensor's grain, lit and dimmed: a still room's strongest
// block is at most 5.4 times, a hand raised with a palm of 18 px mostly 8 to
// 100 times.
export const stirOver = 7;

// Detail: |dx| + |dy| of luma (an array of width × height values, 0 to
// 255), central differences, beside the local brightness, so the same
// picture exposed darker or brighter has about the same detail; the border
// from its neighbour. The 16 keeps the grain of the darkest parts from
// looking like detail; at a brightness of 48 the detail is the gradient.
export function detail(luma, width, height) {
  const out = new Float32Array(width * height);
  for (let y = 0; y < height; y++) {
    const up = Math.max(0, y - 1) * width;
    const row = y * width;
    const down = Math.min(height - 1, y + 1) * width;
    for (let x = 0; x < width; x++) {
      const l = luma[row + Math.max(0, x - 1)];
      const r = luma[row + Math.min(width - 1, x + 1)];
      const u = luma[up + x];
      const d = luma[down + x];
      const mean = (l + r + u + d + luma[row + x]) / 5;
      out[row + x] = (64 * (Math.abs(r - l) + Math.abs(d - u))) / (mean + 16);
    }
  }
  return out;
}

// The median of non-negative values (a Float32Array), to a level. Indexed,
// and rounded as (v + 0.5) | 0, which for every float32 from 0 to 254.5
// is Math.round(v): iterated and with Math.round it took half of watch's
// time.
export function typical(values) {
  const counts = new Uint32Array(256);
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    counts[v >= 254.5 ? 255 : (v + 0.5) | 0] += 1;
  }
  let seen = 0;
  for (let v = 0; v < 256; v++) {
    seen += counts[v];
    if (seen * 2 >= values.length) return v;
  }
  return 255;
}

// The mean of each point's 3 × 3 neighbourhood (inside the picture). Inside
// the border, the same sum in the same order without the bounds: a third of
// watch's time otherwise.
export function boxMean(values, width, height) {
  const out = new Float32Array(width * height);
  for (let y = 0; y < height; y++) {
    const inner = y > 0 && y < height - 1;
    for (let x = 0; x < width; x++) {
      if (inner && x > 0 && x < width - 1) {
        const a = (y - 1) * width + x;
        const b = a + width;
        const c = b + width;
        out[b] = (values[a - 1] + values[a] + values[a + 1] + values[b - 1] + values[b] + values[b + 1]
          + values[c - 1] + values[c] + values[c + 1]) / 9;
        continue;
      }
      let sum = 0;
      let n = 0;
      for (let j = Math.max(0, y - 1); j <= Math.min(height - 1, y + 1); j++) {
        for (let i = Math.max(0, x - 1); i <= Math.min(width - 1, x + 1); i++) {
          sum += values[j * width + i];
          n += 1;
        }
      }
      out[y * width + x] = sum / n;
    }
  }
  return out;
}

export const startMotion = () => ({ background: null });

// The 2 × 2 block (frame units) of raw changes whose mean is strongest, if
// it is stirOver times the typical change, else null.
function strongest(raw, width, height) {
  const limit = 4 * stirOver * Math.max(1, typical(raw));
  let best = limit;
  let at = -1;
  for (let y = 0; y + 1 < height; y++) {
    for (let x = 0; x + 1 < width; x++) {
      const i = y * width + x;
      const sum = raw[i] + raw[i + 1] + raw[i + width] + raw[i + width + 1];
      if (sum > best) {
        best = sum;
        at = i;
      }
    }
  }
  if (at < 0) return null;
  return {
    x: (at % width) / width, y: Math.floor(at / width) / height, w: 2 / width, h: 2 / height,
  };
}

const seen = (motion, found = {}) => ({
  motion, changed: null, everywhere: false, stir: null, peak: 0, ...found,
});

// After a frame of luma (width × height): { motion, changed, everywhere,
// stir, peak }, peak the strongest point's change over the frame's limit
// (0 on a first frame or one changed everywhere); changed the rectangle (frame units) around where the detail
// changed, or null; everywhere whether it changed over too much of the
// picture to say where (then changed is null); stir, where changed is null
// and the picture is not changed everywhere, a block that changed far more
// than the rest (strongest), or null. A lone
// changed point is grain: a point counts when two of its eight neighbours
// changed too.
export function watch(motion, luma, width, height) {
  const now = detail(luma, width, height);
  const { background } = motion;
  if (!background || background.length !== now.length) return seen({ background: now });
  // Averaged over each point's neighbourhood: grain changes points one by
  // one, a hand a patch of them.
  const raw = new Float32Array(now.length);
  const next = new Float32Array(now.length);
  for (let i = 0; i < now.length; i++) {
    raw[i] = Math.abs(now[i] - background[i]);
    next[i] = background[i] + learnRate * (now[i] - background[i]);
  }
  const change = boxMean(raw, width, height);
  let over = 0;
  let most = 0;
  for (let i = 0; i < change.length; i++) {
    if (change[i] > floor) over += 1;
    if (change[i] > most) most = change[i];
  }
  if (over > mostOf * width * height) return seen({ background: next }, { everywhere: true });
  const limit = Math.max(floor, overTypical * typical(change));
  // A point changed when it did, and its neighbourhood with it.
  const moved = (x, y) => x >= 0 && y >= 0 && x < width && y < height && change[y * width + x] > limit && raw[y * width + x] > limit;
  let x0 = width;
  let y0 = height;
  let x1 = -1;
  let y1 = -1;
  let n = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (!moved(x, y)) continue;
      let around = 0;
      for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) if ((dx || dy) && moved(x + dx, y + dy)) around += 1;
      if (around < 2) continue;
      n += 1;
      x0 = Math.min(x0, x);
      y0 = Math.min(y0, y);
      x1 = Math.max(x1, x);
      y1 = Math.max(y1, y);
    }
  }
  const motionNext = { background: next };
  if (n > mostOf * width * height) return seen(motionNext, { everywhere: true });
  // How strong the strongest change is, over the frame's limit.
  const peak = most / limit;
  if (n < leastPoints) return seen(motionNext, { stir: strongest(raw, width, height), peak });
  // A point stands for its square of the frame.
  return seen(motionNext, {
    peak,
    changed: {
      x: x0 / width, y: y0 / height, w: (x1 + 1 - x0) / width, h: (y1 + 1 - y0) / height,
    },
  });
}

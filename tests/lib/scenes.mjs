// The real scenes in ../shared/scenes: a person holding up one hand, the arm,
// body and room in view, 800 × 600 JPEG, with labels.csv.
//
//   scenesDir                 absolute path (REVAZOV_SCENES overrides ../shared/scenes)
//   readLabels()              [{ file, truth, box: [xmin, ymin, xmax, ymax], palm }]:
//                             truth the open fingers (0–5), box the hand in the
//                             800 × 600 image, palm its width in px at 640 × 480
//                             (null where the detector found no hand)
//   frameScene(scene, width, { paint, camera, dim })
//                             Promise<frame> (as frames.mjs: 640 × 480 rgb24):
//                             the whole scene shrunk so its palm is width px
//                             (null: as shot), centred on a flat border of the
//                             scene's mean edge colour, as a presenter further
//                             back would be seen. paint: the hand's box (and a
//                             tenth around it) painted over in that colour.
//                             camera: then blurred, noisy and with colour at
//                             half resolution, as a webcam delivers it
//                             (cameraFilter). dim: a dimmed room's frame
//                             (dim.mjs), its amounts drawn from the file's
//                             name and the width
//   spreadScenes(labels, n, palm)
//                             n of the scenes with 1, 2 or 5 fingers that can
//                             be shrunk to palm, spread evenly over labels
//   dimShots(scene, width, count, first?)
//                             Promise<frame[]>: the dimmed frame's grains
//                             first … first + count − 1 (dim.mjs), grain 0
//                             the one frameScene gives
//   litGrains(frame, count)   Promise<frame[]>: frame as a lit webcam gives it
//                             (cameraFilter), count times, its sensor noise
//                             new on each
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { dimFrame, dimFrames } from './dim.mjs';
import { HEIGHT, WIDTH, run } from './frames.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const scenesDir = process.env.REVAZOV_SCENES
  ? resolve(process.env.REVAZOV_SCENES)
  : resolve(repoRoot, '..', 'shared', 'scenes');

export function readLabels() {
  const [head, ...lines] = readFileSync(join(scenesDir, 'labels.csv'), 'utf8').trim().split(/\r?\n/);
  const names = head.split(',');
  return lines.map((line) => {
    const v = Object.fromEntries(line.split(',').map((x, i) => [names[i], x]));
    return {
      file: v.file,
      truth: Number(v.open_fingers),
      box: [v.xmin, v.ymin, v.xmax, v.ymax].map(Number),
      palm: v.palm_px_at_640 === '' ? null : Number(v.palm_px_at_640),
    };
  });
}

// Lens and sensor blur, sensor noise (fixed pattern, so every run sees the
// same), and 4:2:0 colour.
export const cameraFilter = 'gblur=sigma=0.7,noise=alls=4:allf=u,format=yuv420p';

const ffmpeg = (args, input) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', ...args], input);

const raw = ['-f', 'rawvideo', '-pix_fmt', 'rgb24'];

async function decode(file, width, height) {
  const rgb = await ffmpeg(['-i', join(scenesDir, 'images', file), '-vf', `scale=${width}:${height}:flags=area`, ...raw, '-']);
  if (rgb.length !== width * height * 3) throw new Error(`unexpected decode of ${file}`);
  return rgb;
}

export async function frameScene(scene, width, { paint = false, camera = false, dim = false } = {}) {
  if (width !== null && !scene.palm) throw new Error(`${scene.file}: no palm width to shrink from`);
  const full = await decode(scene.file, WIDTH, HEIGHT);
  const sum = [0, 0, 0];
  let n = 0;
  const add = (x, y) => {
    const o = (y * WIDTH + x) * 3;
    sum[0] += full[o]; sum[1] += full[o + 1]; sum[2] += full[o + 2]; n++;
  };
  for (let x = 0; x < WIDTH; x++) { add(x, 0); add(x, HEIGHT - 1); }
  for (let y = 0; y < HEIGHT; y++) { add(0, y); add(WIDTH - 1, y); }
  const edge = sum.map((s) => Math.round(s / n));
  const scale = width === null ? 1 : Math.min(1, width / scene.palm);
  // Even sizes, so the picture sits on whole pixels in the middle.
  const w = 2 * Math.round((WIDTH * scale) / 2);
  const h = 2 * Math.round((HEIGHT * scale) / 2);
  const small = await decode(scene.file, w, h);
  const rgb = Buffer.alloc(WIDTH * HEIGHT * 3);
  for (let i = 0; i < rgb.length; i += 3) { rgb[i] = edge[0]; rgb[i + 1] = edge[1]; rgb[i + 2] = edge[2]; }
  const left = (WIDTH - w) / 2;
  const top = (HEIGHT - h) / 2;
  for (let y = 0; y < h; y++) small.copy(rgb, ((top + y) * WIDTH + left) * 3, y * w * 3, (y + 1) * w * 3);
  if (paint) {
    // The box is in the 800 × 600 image, drawn at w × h.
    const k = w / 800;
    const [x0, y0, x1, y1] = scene.box;
    const px = 0.1 * (x1 - x0);
    const py = 0.1 * (y1 - y0);
    const clampX = (v) => Math.max(0, Math.min(WIDTH, Math.round(v)));
    const clampY = (v) => Math.max(0, Math.min(HEIGHT, Math.round(v)));
    for (let y = clampY(top + (y0 - py) * k); y < clampY(top + (y1 + py) * k); y++) {
      for (let x = clampX(left + (x0 - px) * k); x < clampX(left + (x1 + px) * k); x++) {
        const o = (y * WIDTH + x) * 3;
        rgb[o] = edge[0]; rgb[o + 1] = edge[1]; rgb[o + 2] = edge[2];
      }
    }
  }
  if (dim) return dimFrame({ width: WIDTH, height: HEIGHT, rgb }, `${scene.file} ${width}`);
  if (camera) {
    const seen = await ffmpeg([...raw, '-s', `${WIDTH}x${HEIGHT}`, '-i', '-', '-vf', cameraFilter, ...raw, '-'], rgb);
    return { width: WIDTH, height: HEIGHT, rgb: seen };
  }
  return { width: WIDTH, height: HEIGHT, rgb };
}

export function spreadScenes(labels, n, palm) {
  const fit = labels.filter((s) => [1, 2, 5].includes(s.truth) && s.palm !== null && s.palm >= palm);
  const step = fit.length / Math.min(n, fit.length);
  return Array.from({ length: Math.min(n, fit.length) }, (_, i) => fit[Math.floor(i * step)]);
}

export async function dimShots(scene, width, count, first = 0) {
  return dimFrames(await frameScene(scene, width), `${scene.file} ${width}`, count, { first });
}

export const litGrains = (frame, count) => litEach(Array.from({ length: count }, () => frame));

// Frames of many pictures as a lit webcam gives them, the grain new on each.
export async function litEach(frames) {
  const size = WIDTH * HEIGHT * 3;
  const rgb = await ffmpeg([...raw, '-s', `${WIDTH}x${HEIGHT}`, '-i', '-', '-vf', cameraFilter.replace('allf=u', 'allf=t+u'), ...raw, '-'],
    Buffer.concat(frames.map((f) => f.rgb)));
  if (rgb.length !== size * frames.length) throw new Error('unexpected grain of a frame');
  return frames.map((_, k) => ({ width: WIDTH, height: HEIGHT, rgb: rgb.subarray(k * size, (k + 1) * size) }));
}

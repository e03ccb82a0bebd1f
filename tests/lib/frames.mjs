// Camera frames made from the hand photographs in ../shared/photos, and
// videos of them for chromium's fake camera.
//
// A photo is framed the way a camera sees an arm: scaled to 320 × 320 and put
// on a 640 × 480 frame with its bottom edge on the frame's bottom edge,
// centred left to right, the rest filled with the mean colour of the photo's
// side strips. The plain grey frame (#97989e) is the "no hand" frame.
//
// API (all frames are { width: 640, height: 480, rgb: Buffer } in rgb24):
//   photosDir                      absolute path of the photo folder
//                                  (REVAZOV_PHOTOS overrides ../shared/photos)
//   listPhotos(folder?)            sorted names like "../shared/photos/2/IMG_1120.JPG",
//                                  of one folder "0".."9" or of all
//   photoPath(name)                absolute path of such a name
//   framePhoto(name)               Promise<frame> of a photo, framed as above
//   greyFrame()                    the "no hand" frame
//   toRgba(frame)                  Buffer of RGBA bytes (for an ImageData)
//   toPng(frame)                   Buffer of a PNG image of the frame
//   makeVideo(segments, {format, fps})  Promise<{ file, dir, frames, cleanup() }>:
//       segments = [{ frame, seconds }, ...]; each frame is held for
//       round(seconds × fps) frames of an fps (default 30) 640 × 480 video,
//       which the fake camera delivers at that rate, written by
//       ffmpeg into a new temporary folder as "camera.y4m" (default) or
//       "camera.mjpeg" (format: "mjpeg"). Pass the file to chromium as
//       --use-file-for-fake-video-capture=<file>; it loops at the end.
//       cleanup() removes the folder.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from '../../tools/lib/png.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const photosDir = process.env.REVAZOV_PHOTOS
  ? resolve(process.env.REVAZOV_PHOTOS)
  : resolve(repoRoot, '..', 'shared', 'photos');

export const WIDTH = 640;
export const HEIGHT = 480;
export const FPS = 30;
const SIDE = 320;
const GREY = [0x97, 0x98, 0x9e];

function displayName(abs) {
  return relative(repoRoot, abs).split('\\').join('/');
}

export function listPhotos(folder) {
  const folders = folder === undefined ? ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9'] : [String(folder)];
  const out = [];
  for (const f of folders) {
    const dir = join(photosDir, f);
    for (const n of readdirSync(dir).sort()) {
      if (/\.jpe?g$/i.test(n)) out.push(displayName(join(dir, n)));
    }
  }
  return out;
}

export function photoPath(name) {
  return resolve(repoRoot, name);
}

// Runs cmd to its end, input (bytes, or a function writing to its stdin)
// on stdin; resolves with its stdout.
export function run(cmd, args, input) {
  return new Promise((resolvePromise, reject) => {
    const p = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    p.stdout.on('data', (d) => out.push(d));
    p.stderr.on('data', (d) => err.push(d));
    p.on('error', reject);
    p.on('close', (code) => {
      if (code === 0) resolvePromise(Buffer.concat(out));
      else reject(new Error(`${cmd} exited ${code}: ${Buffer.concat(err).toString().slice(-2000)}`));
    });
    p.stdin.on('error', () => {}); // a failing ffmpeg is reported by its exit code
    if (typeof input === 'function') input(p.stdin).then(() => p.stdin.end(), reject);
    else p.stdin.end(input);
  });
}

function solid([r, g, b]) {
  const rgb = Buffer.alloc(WIDTH * HEIGHT * 3);
  for (let i = 0; i < rgb.length; i += 3) { rgb[i] = r; rgb[i + 1] = g; rgb[i + 2] = b; }
  return { width: WIDTH, height: HEIGHT, rgb };
}

export function greyFrame() {
  return solid(GREY);
}

export async function framePhoto(name) {
  const scaled = await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-i', photoPath(name),
    '-vf', `scale=${SIDE}:${SIDE}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-',
  ]);
  if (scaled.length !== SIDE * SIDE * 3) throw new Error(`unexpected decode of ${name}`);
  // The wall colour: the mean of the left and right tenth of the photo.
  const strip = Math.round(SIDE / 10);
  const sum = [0, 0, 0];
  let n = 0;
  for (let y = 0; y < SIDE; y++) {
    for (let x = 0; x < SIDE; x++) {
      if (x >= strip && x < SIDE - strip) continue;
      const o = (y * SIDE + x) * 3;
      sum[0] += scaled[o]; sum[1] += scaled[o + 1]; sum[2] += scaled[o + 2];
      n++;
    }
  }
  const frame = solid(sum.map((s) => Math.round(s / n)));
  const left = (WIDTH - SIDE) / 2;
  const top = HEIGHT - SIDE;
  for (let y = 0; y < SIDE; y++) {
    scaled.copy(frame.rgb, ((top + y) * WIDTH + left) * 3, y * SIDE * 3, (y + 1) * SIDE * 3);
  }
  return frame;
}

export function toRgba({ width, height, rgb }) {
  const out = Buffer.alloc(width * height * 4);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
    out[j] = rgb[i]; out[j + 1] = rgb[i + 1]; out[j + 2] = rgb[i + 2]; out[j + 3] = 255;
  }
  return out;
}


export function toPng({ width, height, rgb }) {
  return encodePng({ width, height, channels: 3, pixels: rgb });
}

export async function makeVideo(segments, { format = 'y4m', fps = FPS } = {}) {
  if (!segments.length) throw new Error('makeVideo needs at least one segment');
  const dir = mkdtempSync(join(tmpdir(), 'revazov-video-'));
  const file = join(dir, format === 'mjpeg' ? 'camera.mjpeg' : 'camera.y4m');
  const cleanup = () => rmSync(dir, { recursive: true, force: true });
  let frames = 0;
  for (const { frame, seconds } of segments) {
    if (frame.width !== WIDTH || frame.height !== HEIGHT) throw new Error('frames must be 640 × 480');
    frames += Math.max(1, Math.round(seconds * fps));
  }
  // Streamed, so a long video never sits in memory as raw frames.
  const feed = async (stdin) => {
    for (const { frame, seconds } of segments) {
      const count = Math.max(1, Math.round(seconds * fps));
      for (let i = 0; i < count; i++) {
        if (!stdin.write(frame.rgb)) await new Promise((r) => stdin.once('drain', r));
      }
    }
  };
  const codec = format === 'mjpeg'
    ? ['-c:v', 'mjpeg', '-q:v', '3', '-pix_fmt', 'yuvj420p', '-f', 'mjpeg']
    : ['-pix_fmt', 'yuv420p', '-f', 'yuv4mpegpipe'];
  try {
    await run('ffmpeg', [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${WIDTH}x${HEIGHT}`, '-r', String(fps), '-i', '-',
      '-r', String(fps), ...codec, file,
    ], feed);
  } catch (e) {
    cleanup();
    throw e;
  }
  return { file, dir, frames, cleanup };
}

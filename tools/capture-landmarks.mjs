#!/usr/bin/env node
// Captures hand landmarks that the real detector finds in the hand photos,
// as fixtures for the pose classifier's tests.
//
//   node tools/capture-landmarks.mjs [--per-folder 4] [--out tests/page/fixtures/landmarks.json]
//
// Serves the pinned library, its runtime and the model built by
// make-model.mjs from 127.0.0.1, runs the detector in chromium (CPU, video
// mode, one hand) on each photo framed as a camera would see it, and writes
//   [{ photo: "../shared/photos/2/IMG_1120.JPG", folder: "2", landmarks: [[x, y], ... 21] }]
// with x, y normalised to the 640 × 480 frame. Photos without a hand are
// listed on stderr and left out.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildModel } from './make-model.mjs';
import { launchBrowser } from '../tests/lib/browser.mjs';
import { framePhoto, greyFrame, listPhotos, toRgba } from '../tests/lib/frames.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function parseArgs(argv) {
  const opts = { perFolder: 4, out: path.join(repo, 'tests', 'page', 'fixtures', 'landmarks.json') };
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--per-folder') opts.perFolder = Number(argv[i + 1]);
    else if (argv[i] === '--out') opts.out = argv[i + 1];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!(opts.perFolder >= 1)) throw new Error('--per-folder needs a positive number');
  return opts;
}

function serve(modules) {
  const lib = path.join(modules, '@mediapipe', 'tasks-vision');
  const files = {
    '/': [Buffer.from('<!doctype html><html><head><meta charset="utf-8"><title>capture</title></head><body></body></html>'), 'text/html; charset=utf-8'],
    '/hand.task': [buildModel(modules), 'application/octet-stream'],
  };
  for (const f of ['vision_bundle.mjs', 'wasm/vision_wasm_internal.js', 'wasm/vision_wasm_internal.wasm']) {
    files[`/${f}`] = [fs.readFileSync(path.join(lib, f)), f.endsWith('.wasm') ? 'application/wasm' : 'text/javascript; charset=utf-8'];
  }
  const server = http.createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    res.setHeader('Content-Security-Policy', "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'");
    if (!file) { res.statusCode = 404; res.end('404 page not found\n'); return; }
    res.setHeader('Content-Type', file[1]);
    res.end(file[0]);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function pick(list, n) {
  if (list.length <= n) return list;
  return Array.from({ length: n }, (_, i) => list[Math.round((i * (list.length - 1)) / (n - 1 || 1))]);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const server = await serve(process.env.REVAZOV_NODE_MODULES ?? path.join(repo, 'node_modules'));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await launchBrowser();
  const out = [];
  const missed = [];
  try {
    const page = await browser.context.newPage();
    await page.goto(`${origin}/`);
    await page.evaluate(async () => {
      const { FilesetResolver, HandLandmarker } = await import('/vision_bundle.mjs');
      const fileset = await FilesetResolver.forVisionTasks('/wasm');
      window.detector = await HandLandmarker.createFromOptions(fileset, {
        baseOptions: { modelAssetPath: '/hand.task', delegate: 'CPU' }, runningMode: 'VIDEO', numHands: 1,
      });
      window.clock = 0;
    });
    const grey = toRgba(greyFrame()).toString('base64');
    for (const folder of ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9']) {
      for (const photo of pick(listPhotos(folder), opts.perFolder)) {
        const frame = toRgba(await framePhoto(photo)).toString('base64');
        const landmarks = await page.evaluate(([a, g]) => {
          const image = (s) => {
            const bin = atob(s);
            const bytes = new Uint8ClampedArray(bin.length);
            for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
            return new ImageData(bytes, 640, 480);
          };
          // A grey frame first, so the tracker does not carry the last hand over.
          window.detector.detectForVideo(image(g), (window.clock += 100));
          const r = window.detector.detectForVideo(image(a), (window.clock += 100));
          return r.landmarks[0]?.map((p) => [p.x, p.y]) ?? null;
        }, [frame, grey]);
        if (landmarks?.length === 21) {
          const round = (v) => Math.round(v * 1e5) / 1e5;
          out.push({ photo, folder, landmarks: landmarks.map(([x, y]) => [round(x), round(y)]) });
        } else {
          missed.push(photo);
        }
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  fs.mkdirSync(path.dirname(opts.out), { recursive: true });
  fs.writeFileSync(opts.out, `[\n${out.map((e) => JSON.stringify(e)).join(',\n')}\n]\n`);
  console.log(`${out.length} landmark sets written to ${path.relative(process.cwd(), opts.out)}`);
  if (missed.length) console.error(`no hand found in: ${missed.join(', ')}`);
}

main().catch((e) => {
  console.error(`capture-landmarks: ${e.stack ?? e}`);
  process.exit(1);
});

#!/usr/bin/env node
// Draws the program icon: the wordmark's "V", which doubles as two raised
// fingers, in white on a rounded square of the brand ink, and writes it as a
// Windows .ico (small sizes as 32-bit bitmaps, 256 px as PNG).
//
//   node tools/make-icon.mjs <out.ico>
//
// Depends on nothing but this file, so every build makes the same bytes.

import fs from 'node:fs';
import path from 'node:path';
import { encodePng } from './lib/png.mjs';

const INK = [0x20, 0x31, 0x49];
const SIZES = [16, 24, 32, 48, 64, 256];
const V = [[0, 0], [115, 0], [220, 420], [325, 0], [440, 0], [280, 560], [160, 560]];
const V_W = 440;
const V_H = 560;

function insideV(x, y) {
  let odd = false;
  for (let i = 0, j = V.length - 1; i < V.length; j = i++) {
    const [xi, yi] = V[i];
    const [xj, yj] = V[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) odd = !odd;
  }
  return odd;
}

// In unit coordinates (0..1 across the icon): 1 inside the rounded square.
function insideSquare(u, v) {
  const r = 0.2;
  const dx = Math.max(r - u, 0, u - (1 - r));
  const dy = Math.max(r - v, 0, v - (1 - r));
  return dx * dx + dy * dy <= r * r;
}

// The V fills 58 % of the height, centred.
function insideMark(u, v) {
  const h = 0.58;
  const w = (h * V_W) / V_H;
  const x = ((u - (1 - w) / 2) / w) * V_W;
  const y = ((v - (1 - h) / 2) / h) * V_H;
  return x >= 0 && x <= V_W && y >= 0 && y <= V_H && insideV(x, y);
}

// RGBA rows, top row first, 4×4 supersampled.
function render(size) {
  const px = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let cover = 0;
      let mark = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const u = (x + (sx + 0.5) / n) / size;
          const v = (y + (sy + 0.5) / n) / size;
          if (insideSquare(u, v)) {
            cover++;
            if (insideMark(u, v)) mark++;
          }
        }
      }
      const o = (y * size + x) * 4;
      if (cover === 0) continue;
      const t = mark / cover;
      for (let c = 0; c < 3; c++) px[o + c] = Math.round(INK[c] + (255 - INK[c]) * t);
      px[o + 3] = Math.round((255 * cover) / (n * n));
    }
  }
  return px;
}


function png(size, rgba) {
  return encodePng({ width: size, height: size, channels: 4, pixels: rgba }, { level: 9 });
}

// A DIB as icons store it: header with doubled height, BGRA rows bottom-up,
// then a 1-bit AND mask (all zero: the alpha channel decides).
function dib(size, rgba) {
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8);
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  const pixels = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const from = (y * size + x) * 4;
      const to = ((size - 1 - y) * size + x) * 4;
      pixels[to] = rgba[from + 2];
      pixels[to + 1] = rgba[from + 1];
      pixels[to + 2] = rgba[from];
      pixels[to + 3] = rgba[from + 3];
    }
  }
  const maskRow = Math.ceil(size / 32) * 4;
  header.writeUInt32LE(pixels.length + maskRow * size, 20);
  return Buffer.concat([header, pixels, Buffer.alloc(maskRow * size)]);
}

function makeIcon() {
  const images = SIZES.map((size) => (size >= 256 ? png(size, render(size)) : dib(size, render(size))));
  const dir = Buffer.alloc(6 + 16 * images.length);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2);  // icon
  dir.writeUInt16LE(images.length, 4);
  let offset = dir.length;
  images.forEach((image, i) => {
    const e = 6 + 16 * i;
    const size = SIZES[i];
    dir[e] = size >= 256 ? 0 : size;
    dir[e + 1] = size >= 256 ? 0 : size;
    dir.writeUInt16LE(1, e + 4);  // planes
    dir.writeUInt16LE(32, e + 6);  // bits per pixel
    dir.writeUInt32LE(image.length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += image.length;
  });
  return Buffer.concat([dir, ...images]);
}

const out = process.argv[2];
if (!out) {
  console.error('usage: node tools/make-icon.mjs <out.ico>');
  process.exit(64);
}
fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
fs.writeFileSync(out, makeIcon());

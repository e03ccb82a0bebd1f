#!/usr/bin/env node
// Draws the brand wordmark: "DUVA" in flat block letters on a transparent
// 2172 × 724 canvas, written as an RGBA PNG.
//
//   node tools/make-wordmark.mjs <out.png>
//
// The output depends on nothing but this file, so every build makes the
// same bytes.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './lib/png.mjs';

export const WIDTH = 2172;
export const HEIGHT = 724;
const INK = [0x20, 0x31, 0x49, 0xff];

// Letters in a 440 × 560 box; each is a set of polygons filled even-odd,
// so an inner polygon cuts a hole.
const LETTERS = {
  D: [
    [[0, 0], [300, 0], [440, 140], [440, 420], [300, 560], [0, 560]],
    [[110, 110], [255, 110], [330, 185], [330, 375], [255, 450], [110, 450]],
  ],
  U: [[[0, 0], [110, 0], [110, 450], [330, 450], [330, 0], [440, 0], [440, 560], [0, 560]]],
  V: [[[0, 0], [115, 0], [220, 420], [325, 0], [440, 0], [280, 560], [160, 560]]],
  A: [
    [[160, 0], [280, 0], [440, 560], [325, 560], [290, 430], [150, 430], [115, 560], [0, 560]],
    [[180, 320], [260, 320], [220, 165]],
  ],
};
const BOX_W = 440;
const BOX_H = 560;
const GAP = 80;

function inside(polys, x, y) {
  let odd = false;
  for (const poly of polys) {
    for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
      const [xi, yi] = poly[i];
      const [xj, yj] = poly[j];
      if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) odd = !odd;
    }
  }
  return odd;
}


export function makeWordmark() {
  const word = 'DUVA';
  const left = Math.floor((WIDTH - (word.length * BOX_W + (word.length - 1) * GAP)) / 2);
  const top = Math.floor((HEIGHT - BOX_H) / 2);
  const stride = WIDTH * 4;
  const pixels = Buffer.alloc(stride * HEIGHT); // transparent
  for (let y = 0; y < HEIGHT; y++) {
    const ly = y - top + 0.5;
    if (ly < 0 || ly >= BOX_H) continue;
    for (let x = 0; x < WIDTH; x++) {
      const k = Math.floor((x - left) / (BOX_W + GAP));
      if (k < 0 || k >= word.length) continue;
      const lx = x - left - k * (BOX_W + GAP) + 0.5;
      if (lx >= BOX_W) continue;
      if (inside(LETTERS[word[k]], lx, ly)) {
        const o = y * stride + x * 4;
        pixels[o] = INK[0]; pixels[o + 1] = INK[1]; pixels[o + 2] = INK[2]; pixels[o + 3] = INK[3];
      }
    }
  }
  return encodePng({ width: WIDTH, height: HEIGHT, channels: 4, pixels }, { level: 9 });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: make-wordmark.mjs <out.png>');
    process.exit(2);
  }
  fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
  fs.writeFileSync(out, makeWordmark());
}

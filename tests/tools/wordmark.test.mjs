// The wordmark PNG: size, colour type with alpha, real transparent and
// opaque pixels, a small file, the same bytes on every run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

const run = promisify(execFile);
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const work = mkdtempSync(join(tmpdir(), 'revazov-wordmark-test-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

async function make(name) {
  const out = join(work, name);
  await run(process.execPath, [join(repo, 'tools', 'make-wordmark.mjs'), out]);
  return readFileSync(out);
}

function chunks(png) {
  assert.ok(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])));
  const out = [];
  for (let p = 8; p < png.length;) {
    const len = png.readUInt32BE(p);
    out.push({ type: png.toString('latin1', p + 4, p + 8), data: png.subarray(p + 8, p + 8 + len) });
    p += 12 + len;
  }
  return out;
}

test('wordmark is a 2172 x 724 RGBA PNG with transparent and opaque pixels', async () => {
  const png = await make('a.png');
  assert.ok(png.length < 64 * 1024, `small (${png.length} bytes)`);
  const cs = chunks(png);
  assert.equal(cs[0].type, 'IHDR');
  assert.equal(cs.at(-1).type, 'IEND');
  const ihdr = cs[0].data;
  assert.equal(ihdr.readUInt32BE(0), 2172);
  assert.equal(ihdr.readUInt32BE(4), 724);
  assert.equal(ihdr[8], 8);
  assert.equal(ihdr[9], 6, 'colour type RGBA');
  const raw = zlib.inflateSync(Buffer.concat(cs.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const stride = 2172 * 4 + 1;
  assert.equal(raw.length, stride * 724);
  let clear = 0;
  let opaque = 0;
  for (let y = 0; y < 724; y++) {
    assert.equal(raw[y * stride], 0, 'no filter');
    for (let x = 0; x < 2172; x++) {
      const a = raw[y * stride + 1 + x * 4 + 3];
      if (a === 0) clear++;
      else if (a === 255) opaque++;
    }
  }
  assert.ok(clear > 2172 * 724 * 0.3, 'much of it transparent');
  assert.ok(opaque > 2172 * 724 * 0.1, 'a good part of it drawn');
  // ImageMagick, as an outside reader, agrees on the geometry.
  const { stdout } = await run('identify', ['-format', '%w %h %A', join(work, 'a.png')]);
  assert.match(stdout, /^2172 724 (True|Blend)/);
});

test('wordmark bytes are the same on every run', async () => {
  assert.ok((await make('b.png')).equals(await make('c.png')));
});

// A minimal PNG writer: 8-bit RGB or RGBA, no filtering, one IDAT chunk.
import zlib from 'node:zlib';
import { crc32 } from './crc32.mjs';

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// pixels: rows top to bottom, `channels` bytes a pixel (3 RGB, 4 RGBA).
export function encodePng({ width, height, channels, pixels }, { level = zlib.constants.Z_DEFAULT_COMPRESSION } = {}) {
  const stride = width * channels;
  const raw = Buffer.alloc((stride + 1) * height);  // filter byte 0 leads every row
  for (let y = 0; y < height; y++) pixels.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? 6 : 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

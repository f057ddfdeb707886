// Draws the application's icon as a PNG: the accent-green rounded square with a dark speech
// bubble, at the size asked for. Usage: node make-icon.mjs SIZE OUT.png
import fs from 'node:fs';
import zlib from 'node:zlib';

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};

const [size, out] = [Number(process.argv[2]), process.argv[3]];
if (!(size >= 16 && size <= 1024) || !out) {
  console.error('usage: make-icon.mjs SIZE OUT.png');
  process.exit(2);
}
// Coverage of a pixel by a shape, from 4x4 samples, so the edges are smooth.
const cover = (x, y, inside) => {
  let n = 0;
  for (let i = 0; i < 4; i++) for (let j = 0; j < 4; j++) n += inside((x + (i + 0.5) / 4) / size, (y + (j + 0.5) / 4) / size) ? 1 : 0;
  return n / 16;
};
const roundRect = (u, v, x0, y0, x1, y1, r) => {
  const cx = Math.min(Math.max(u, x0 + r), x1 - r);
  const cy = Math.min(Math.max(v, y0 + r), y1 - r);
  return u >= x0 && u <= x1 && v >= y0 && v <= y1 && (u - cx) ** 2 + (v - cy) ** 2 <= r * r;
};
const tile = (u, v) => roundRect(u, v, 0.04, 0.04, 0.96, 0.96, 0.2);
const bubble = (u, v) => roundRect(u, v, 0.22, 0.24, 0.78, 0.64, 0.12) ||
  (v >= 0.6 && v <= 0.78 && u >= 0.3 && u <= 0.46 && u - 0.3 <= (0.78 - v) * 0.9);
const rows = [];
for (let y = 0; y < size; y++) {
  const row = Buffer.alloc(1 + size * 4);
  for (let x = 0; x < size; x++) {
    const a = cover(x, y, tile);
    const b = cover(x, y, bubble);
    const mix = (g, d) => Math.round(g * (1 - b) + d * b);
    row.set([mix(0x00, 0x1a), mix(0xc8, 0x1a), mix(0x53, 0x1e), Math.round(255 * a)], 1 + x * 4);
  }
  rows.push(row);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(size, 0);
ihdr.writeUInt32BE(size, 4);
ihdr.set([8, 6, 0, 0, 0], 8);
fs.writeFileSync(out, Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0)),
]));

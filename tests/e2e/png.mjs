// PNG files made on the spot for the suites and benchmarks that send images: a picture that can
// be recognised on a screenshot, and files of an exact size (noise, so nothing shrinks them).
import zlib from 'node:zlib';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit RGB PNG; pixel(x, y) answers [r, g, b].
export function encodePng(width, height, pixel, { level = 6 } = {}) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let o = 0;
  for (let y = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      raw[o++] = r;
      raw[o++] = g;
      raw[o++] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A picture with bands of colour and a white frame around a dark square: easy to tell on a shot.
export function picturePng(width = 320, height = 200) {
  return encodePng(width, height, (x, y) => {
    if (x < 4 || y < 4 || x >= width - 4 || y >= height - 4) return [255, 255, 255];
    if (x > width / 3 && x < (2 * width) / 3 && y > height / 3 && y < (2 * height) / 3) return [20, 20, 30];
    const band = Math.floor((x / width) * 6);
    return [[230, 60, 60], [240, 160, 40], [240, 220, 60], [70, 190, 90], [60, 120, 230], [150, 80, 200]][band];
  });
}

// A PNG of at least `bytes` bytes (and only a little more): random pixels, stored uncompressed.
export function noisePng(bytes, width = 2048) {
  const height = Math.ceil(bytes / (width * 3 + 1));
  let seed = 0x2545f491;
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return seed & 0xff;
  };
  return { data: encodePng(width, height, () => [next(), next(), next()], { level: 0 }), width, height };
}

// Draws the pictures that ship with the front end and the program's small window icon.  Deterministic:
// the same Node gives the same bytes, so the outputs are committed beside this script.
//
//   node scripts/draw-pictures.mjs     writes public/icon.png, public/background.jpg, public/favicon.svg
//                                      and ../config/default_window_icon.{rgba,png}

import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { deflateSync } from 'node:zlib';
import jpeg from 'jpeg-js';

const HERE = import.meta.dirname;
const PUBLIC = resolve(HERE, '../public');
const CONFIG = resolve(HERE, '../../config');

// ---- helpers

function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Smooth value noise on a lattice, for haze, concrete and streaks.
function value_noise(seed, size = 256) {
  const rnd = prng(seed);
  const grid = new Float32Array(size * size).map(() => rnd());
  const at = (x, y) => grid[((y % size) + size) % size * size + (((x % size) + size) % size)];
  return (x, y) => {
    const xi = Math.floor(x), yi = Math.floor(y);
    const fx = x - xi, fy = y - yi;
    const sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const a = at(xi, yi) + (at(xi + 1, yi) - at(xi, yi)) * sx;
    const b = at(xi, yi + 1) + (at(xi + 1, yi + 1) - at(xi, yi + 1)) * sx;
    return a + (b - a) * sy;
  };
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
const smooth = (e0, e1, v) => {
  const t = clamp01((v - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};
const mix = (a, b, t) => a + (b - a) * t;
const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** An 8-bit RGBA PNG of the given pixels. */
function encode_png(width, height, rgba) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour with alpha
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    Buffer.from(rgba.buffer, rgba.byteOffset + y * width * 4, width * 4).copy(raw, y * (width * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- the folder

// Coverage (0..1) of the folder's outline at (x, y) in units where the folder spans [0,1] x [0,1]:
// the tab on the upper left, the body below it, rounded corners.
function folder_cover(x, y, px) {
  const r = 0.045;
  const rrect = (x0, y0, x1, y1, rad) => {
    const qx = Math.max(x0 + rad - x, x - (x1 - rad), 0);
    const qy = Math.max(y0 + rad - y, y - (y1 - rad), 0);
    const d = Math.hypot(qx, qy) - rad;
    return clamp01(0.5 - d / px);
  };
  const body = rrect(0, 0.12, 1, 1, r);
  // The tab: a rounded block whose right edge slopes down to the body.
  const slope = 0.42 + (y - 0.0) * 0.9;
  const tab = y < 0.2 ? Math.min(rrect(0, 0, 0.55, 0.2, r), clamp01(0.5 - (x - slope) / px)) : 0;
  return Math.max(body, tab);
}

function draw_icon(size) {
  const rgba = new Uint8ClampedArray(size * size * 4);
  const streakNoise = prng(7);
  // Per-row streaks: where along the right half the body gives out, and how it trails off.
  const bands = [];
  let y = 0;
  while (y < size) {
    const h = 3 + Math.floor(streakNoise() * 14);
    bands.push({ y0: y, y1: y + h, cut: 0.5 + streakNoise() * 0.45, tail: 0.03 + streakNoise() * 0.2, gap: streakNoise() });
    y += h;
  }
  const bandAt = new Array(size);
  for (const b of bands) for (let yy = b.y0; yy < Math.min(b.y1, size); yy++) bandAt[yy] = b;
  const fx0 = size / 6, fx1 = (size * 5) / 6; // about the middle two thirds of the width
  const fy0 = size * 0.25, fy1 = size * 0.75; // half the height
  const dark = hex('#65758e'), light = hex('#8b95ae');
  const px = 1 / (fx1 - fx0);
  for (let j = 0; j < size; j++) {
    const v = (j + 0.5 - fy0) / (fy1 - fy0);
    const band = bandAt[j];
    for (let i = 0; i < size; i++) {
      const u = (i + 0.5 - fx0) / (fx1 - fx0);
      if (u < -0.02 || u > 1.02 || v < -0.02 || v > 1.02) continue;
      let a = folder_cover(u, v, px);
      if (a <= 0) continue;
      // The right half dissolves in horizontal streaks, as if swept away to the right.
      if (u > 0.45) {
        const fade = 1 - smooth(Math.max(0.45, band.cut - band.tail), band.cut + band.tail, u);
        const broken = band.gap < 0.18 ? 1 - smooth(0.45, 0.8, u) : 1;
        a *= Math.min(fade, broken) * (1 - 0.35 * smooth(0.5, 1, u));
      }
      const t = clamp01(0.55 * u + 0.45 * (1 - v));
      const inTab = v < 0.13 ? 0.9 : 1;
      const o = (j * size + i) * 4;
      rgba[o] = mix(dark[0], light[0], t) * inTab;
      rgba[o + 1] = mix(dark[1], light[1], t) * inTab;
      rgba[o + 2] = mix(dark[2], light[2], t) * inTab;
      rgba[o + 3] = Math.round(a * 255);
    }
  }
  return rgba;
}

// The 32 x 32 window icon: the same folder, small and whole, slate on the left lightening to near white
// at the right edge, the tab in the darker tone, soft partly transparent edges.
function draw_window_icon() {
  const size = 32, ss = 8;
  const rgba = new Uint8ClampedArray(size * size * 4);
  const x0 = 5, x1 = 25, y0 = 8, y1 = 26; // 20 wide; the body 16 rows under a 2-row tab
  const left = hex('#6b7a94'), mid = hex('#8290aa'), edge = hex('#e7e8ed');
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      let cover = 0, r = 0, g = 0, b = 0;
      for (let sj = 0; sj < ss; sj++) {
        for (let si = 0; si < ss; si++) {
          const x = i + (si + 0.5) / ss, y = j + (sj + 0.5) / ss;
          const u = (x - x0) / (x1 - x0), v = (y - y0) / (y1 - y0);
          if (u < 0 || u > 1 || v < 0 || v > 1) continue;
          const inBody = v >= 2 / 18;
          const inTab = !inBody && u < 0.4 - (1 - v * 9) * 0.05;
          const rounded = Math.hypot(Math.max(0.06 - u, u - 0.94, 0) / 0.06, Math.max(0.06 - v, v - 0.94, 0) / 0.06) <= 1;
          if (!(inBody || inTab) || !rounded) continue;
          let c;
          if (inTab) c = left;
          else {
            const t = u;
            c = t < 0.5 ? left.map((l, k) => mix(l, mid[k], t / 0.5)) : mid.map((m, k) => mix(m, edge[k], smooth(0.5, 1, t)));
          }
          cover++;
          r += c[0]; g += c[1]; b += c[2];
        }
      }
      if (cover === 0) continue;
      const o = (j * size + i) * 4;
      rgba[o] = Math.round(r / cover);
      rgba[o + 1] = Math.round(g / cover);
      rgba[o + 2] = Math.round(b / cover);
      rgba[o + 3] = Math.round((cover / (ss * ss)) * 255);
    }
  }
  return rgba;
}

// ---- the warehouse hall: one-point perspective, ray cast against the floor, the roof and the rows

function draw_background(width, height) {
  const rgb = Buffer.alloc(width * height * 4);
  const noise = value_noise(11);
  const grain = prng(3);
  const camY = 1.65, camX = 1.6; // in the aisle between the rows at x = 0 and x = 3.2
  const focal = width * 0.62;
  const cx = width / 2, cy = height * 0.5;
  const ROW_PITCH = 3.2, ROW_HALF = 0.55, ROW_H = 1.42, ROW_START = 5, ROOF = 11;
  const beige = hex('#cdbf9c'), beigeDark = hex('#a99b78');
  const concrete = hex('#8c8983'), haze = hex('#c9cdd2');
  const roofCol = hex('#5d6166'), steel = hex('#3d4146');
  for (let j = 0; j < height; j++) {
    for (let i = 0; i < width; i++) {
      const dx = (i + 0.5 - cx) / focal, dy = -(j + 0.5 - cy) / focal, dz = 1;
      let t = Infinity, col = haze, kind = 'sky';
      let hitY = 0, hitZ = 0;
      // Floor and roof.
      if (dy < 0) {
        const tf = -camY / dy;
        if (tf < t) { t = tf; kind = 'floor'; }
      } else if (dy > 0) {
        const tr = (ROOF - camY) / dy;
        if (tr < t) { t = tr; kind = 'roof'; }
      }
      // The rows of cabinets: their aisle faces (x = centre +- half width) and their tops.
      if (dx !== 0) {
        const dir = Math.sign(dx);
        for (let k = 0; k < 40; k++) {
          const centre = dir > 0 ? ROW_PITCH * (k + 1) : -ROW_PITCH * k;
          const face = centre - dir * ROW_HALF;
          const tx = (face - camX) / dx;
          if (tx <= 0 || tx >= t) break;
          const y = camY + dy * tx, z = dz * tx;
          if (z >= ROW_START && y <= ROW_H && y >= 0 && (z - ROW_START) % 14 < 12.5) {
            t = tx; kind = 'cabinet';
            hitY = y; hitZ = z;
            break;
          }
        }
      }
      // The tops of the rows, seen from above.
      if (dy < 0) {
        const tt = (ROW_H - camY) / dy;
        const x = camX + dx * tt, z = tt;
        const nearest = Math.round(x / ROW_PITCH) * ROW_PITCH;
        if (tt < t && Math.abs(x - nearest) <= ROW_HALF && z >= ROW_START && (z - ROW_START) % 14 < 12.5) {
          t = tt; kind = 'top';
        }
      }
      if (kind === 'top') {
        col = beige.map((c) => c * 1.05);
      } else if (kind === 'floor') {
        const x = camX + dx * t, z = t;
        const n = noise(x * 3, z * 3) * 0.6 + noise(x * 17, z * 17) * 0.4;
        const shade = 0.78 + 0.22 * n;
        col = concrete.map((c) => c * shade);
        // Light pools under the strip lights, and a faint reflection of the rows.
        const off = (((x % ROW_PITCH) + ROW_PITCH) % ROW_PITCH) - 1.6;
        const pool = Math.exp(-(off * off) * 0.8) * 0.12;
        col = col.map((c) => c * (1 + pool));
        if (z > 4.15 && z < 4.35) col = hex('#e3b823').map((c) => c * (0.85 + 0.15 * n));
      } else if (kind === 'roof') {
        const x = camX + dx * t, z = t;
        col = roofCol.map((c) => c * (0.85 + 0.15 * noise(x, z)));
        const zm = ((z % 8) + 8) % 8, xm = ((x % 9.6) + 9.6) % 9.6;
        if (zm > 1 && zm < 6.5 && xm > 3 && xm < 6.6) col = hex('#e9eef2'); // skylights
        if (zm < 0.25 || Math.abs(xm - 1.6) < 0.12) col = steel; // trusses and purlins
        const lx = ((x - 1.6) % ROW_PITCH + ROW_PITCH) % ROW_PITCH;
        if (lx < 0.08 && zm > 0.5) col = hex('#fbfbf4'); // strip lights over the aisles
        if (zm >= 0.25 && zm < 0.6 && Math.abs(((x * 2) % 1.2) - 0.6) < 0.05) col = steel; // truss web
      } else if (kind === 'cabinet') {
        const z = hitZ, y = hitY;
        const cab = (((z - ROW_START) % 14) % 0.62); // one cabinet per 0.62 m
        const drawer = y / (ROW_H / 4);
        const dv = drawer - Math.floor(drawer);
        col = beige.map((c) => c * (0.9 + 0.1 * noise(z * 4, y * 4)));
        if (cab < 0.03 || dv < 0.04 || y < 0.05) col = beigeDark.map((c) => c * 0.7);
        else if (dv > 0.62 && dv < 0.78 && cab > 0.26 && cab < 0.4) col = hex('#f4f1e6'); // label holder
        else if (dv > 0.46 && dv < 0.56 && cab > 0.22 && cab < 0.44) col = hex('#6d6452'); // handle
        if (y > ROW_H - 0.02) col = beigeDark;
      }
      // Haze grows with distance.
      const h = kind === 'sky' ? 1 : 1 - Math.exp(-t / 55);
      let r = mix(col[0], haze[0], h), g = mix(col[1], haze[1], h), b = mix(col[2], haze[2], h);
      const vig = 1 - 0.35 * ((i / width - 0.5) ** 2 + (j / height - 0.5) ** 2) * 2;
      const gr = (grain() - 0.5) * 10;
      const o = (j * width + i) * 4;
      rgb[o] = r * vig + gr;
      rgb[o + 1] = g * vig + gr;
      rgb[o + 2] = b * vig + gr;
      rgb[o + 3] = 255;
    }
  }
  return jpeg.encode({ data: rgb, width, height }, 88).data;
}

// ---- the page icon: a violet bolt lit from inside by blurred glows, clipped to the bolt

const FAVICON = `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="46" fill="none" viewBox="0 0 48 46">
  <defs>
    <clipPath id="bolt"><path d="M27.6 1.2 6.9 26.4c-.9 1.1-.1 2.7 1.3 2.7h12.3l-3.3 15.3c-.3 1.4 1.5 2.2 2.4 1.1l21.3-25.9c.9-1.1.1-2.7-1.3-2.7H27.2l3.1-14.4c.3-1.4-1.6-2.3-2.7-1.3Z"/></clipPath>
    <filter id="glow-a" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="5"/></filter>
    <filter id="glow-b" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="7"/></filter>
    <filter id="glow-c" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="4"/></filter>
  </defs>
  <path fill="#863bff" d="M27.6 1.2 6.9 26.4c-.9 1.1-.1 2.7 1.3 2.7h12.3l-3.3 15.3c-.3 1.4 1.5 2.2 2.4 1.1l21.3-25.9c.9-1.1.1-2.7-1.3-2.7H27.2l3.1-14.4c.3-1.4-1.6-2.3-2.7-1.3Z"/>
  <g clip-path="url(#bolt)">
    <ellipse cx="30" cy="8" rx="9" ry="7" fill="#ede6ff" filter="url(#glow-a)"/>
    <ellipse cx="14" cy="30" rx="12" ry="9" fill="#7e14ff" filter="url(#glow-b)"/>
    <ellipse cx="32" cy="24" rx="7" ry="8" fill="#47bfff" filter="url(#glow-c)" opacity=".8"/>
  </g>
</svg>
`;

function write(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
  console.log(`${path}: ${bytes.length} bytes`);
}

write(resolve(PUBLIC, 'favicon.svg'), FAVICON);
const small = draw_window_icon();
write(resolve(CONFIG, 'default_window_icon.rgba'), Buffer.from(small.buffer));
write(resolve(CONFIG, 'default_window_icon.png'), encode_png(32, 32, small));
write(resolve(PUBLIC, 'icon.png'), encode_png(2048, 2048, draw_icon(2048)));
write(resolve(PUBLIC, 'background.jpg'), Buffer.from(draw_background(2816, 1536)));

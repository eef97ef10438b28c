// The shipped pictures have the sizes and formats the page and the shell rely on.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const file = (p: string) => readFileSync(resolve(import.meta.dirname, '../..', p));

describe('the pictures', () => {
  it('icon.png is a 2048 x 2048 PNG, 8-bit colour with alpha', () => {
    const png = file('public/icon.png');
    expect(png.subarray(1, 4).toString('ascii')).toBe('PNG');
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([2048, 2048, 8, 6]);
  });

  it('background.jpg is a baseline JPEG of 2816 x 1536 with three 8-bit components', () => {
    const jpg = file('public/background.jpg');
    expect([jpg[0], jpg[1]]).toEqual([0xff, 0xd8]);
    let at = 2;
    const frames: number[] = [];
    let frame: number[] = [];
    while (at < jpg.length - 4) {
      const marker = jpg[at + 1]!;
      if (marker === 0xda) break;
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        frames.push(marker);
        frame = [jpg[at + 4]!, jpg.readUInt16BE(at + 5), jpg.readUInt16BE(at + 7), jpg[at + 9]!];
      }
      at += 2 + jpg.readUInt16BE(at + 2);
    }
    expect(frames).toEqual([0xc0]);
    expect(frame).toEqual([8, 1536, 2816, 3]);
  });

  it('favicon.svg has the 48 x 46 view box and no external reference', () => {
    const svg = file('public/favicon.svg').toString('utf8');
    expect(svg).toContain('viewBox="0 0 48 46"');
    expect(svg).not.toMatch(/href=|data:|<script/);
  });

  it('the window icon is 32 x 32 RGBA: raw 4096 bytes with a transparent corner and an opaque body, and a PNG beside it', () => {
    const raw = file('../config/default_window_icon.rgba');
    expect(raw.length).toBe(4096);
    expect(raw[3]).toBe(0);
    const centre = (16 * 32 + 14) * 4;
    expect(raw[centre + 3]).toBe(255);
    const png = file('../config/default_window_icon.png');
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([32, 32, 8, 6]);
  });
});

import { describe, expect, it } from 'vitest';

import { is_full_path, last_path_component } from '../../src/lib/paths';
import { estimate_line, format_estimate_time, format_io_bytes } from '../../src/lib/settings_format';

describe('format_io_bytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'], // 1.25: a tie goes up
    [1536, '1.5 KB'],
    [4096, '4.0 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [1_638_400, '1.6 MB'],
    [1_073_741_823, '1024.0 MB'],
    [1_073_741_824, '1.0 GB'],
    [5 * 1_073_741_824, '5.0 GB'],
  ])('%d bytes read %j', (n, text) => {
    expect(format_io_bytes(n)).toBe(text);
  });
});

describe('format_estimate_time', () => {
  it.each([
    [0, '< 1 second'],
    [0.99, '< 1 second'],
    [1, '~1 seconds'],
    [1.2, '~2 seconds'],
    [59.5, '~60 seconds'],
    [60, '~1 minutes'],
    [60.15, '~2 minutes'],
    [3599.9, '~60 minutes'],
    [3600, '~1.0 hours'],
    [3780, '~1.1 hours'], // 1.05: a tie goes up
    [5400, '~1.5 hours'],
    [36000, '~10.0 hours'],
  ])('%d seconds read %j', (s, text) => {
    expect(format_estimate_time(s)).toBe(text);
  });
});

describe('estimate_line', () => {
  it.each([
    [{ total_files: 0, total_bytes: 0, io_bytes: 0, estimated_seconds: 0 }, '0 files across managed folders · 0 B I/O · < 1 second'],
    [
      { total_files: 400, total_bytes: 0, io_bytes: 400 * 4096, estimated_seconds: 400 * 0.15 },
      '400 files across managed folders · 1.6 MB I/O · ~1 minutes',
    ],
  ])('%o', (estimate, text) => {
    expect(estimate_line(estimate)).toBe(text);
  });
});

// A backslash is an ordinary character of a file name here: only "/" separates, only "/" starts a full path.
describe('path helpers', () => {
  it.each([
    ['/home/x', true],
    ['/', true],
    ['/home/u/a\\b.txt', true],
    ['x', false],
    ['', false],
    [' /home/x', false],
    ['C:\\Photos\\x', false],
    ['c:/x', false],
    ['\\\\server\\share\\x', false],
    ['\\Photos\\x', false],
    ['C:', false],
  ])('is_full_path(%j) is %s', (text, full) => {
    expect(is_full_path(text)).toBe(full);
  });

  it.each([
    ['/home/u/Private/name.txt', 'name.txt'],
    ['/home/u/a\\b.txt', 'a\\b.txt'],
    ['C:\\dir\\name', 'C:\\dir\\name'],
    ['a/b/', 'b'],
    ['name', 'name'],
    ['///', '///'],
    ['', ''],
  ])('last_path_component(%j) is %j', (text, last) => {
    expect(last_path_component(text)).toBe(last);
  });
});

import { describe, expect, it } from 'vitest';

import { error_text, load_error_text } from '../../src/lib/error_text';
import {
  counts_as_unlocked,
  is_already_locked_refusal,
  is_expired,
  next_relock_summary,
  relock_backoff_ms,
} from '../../src/lib/relock';
import { app_state, folder } from './fixtures';

describe('error_text', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    ['Wrong PIN. Nothing was changed.', 'Wrong PIN. Nothing was changed.'],
    [42, '42'],
    [new Error('boom'), 'boom'],
    [{ message: 'from an object' }, 'from an object'],
    [{ message: 7 }, '[object Object]'],
    [{}, '[object Object]'],
  ])('%o gives %j', (value, text) => {
    expect(error_text(value)).toBe(text);
  });
});

describe('load_error_text', () => {
  it.each([
    ['SQLite error: file is not a database', 'SQLite error: file is not a database'],
    [{ message: 'IO error: denied' }, 'IO error: denied'],
    [{ message: '' }, '[object Object]'],
    [null, 'null'],
    [3, '3'],
  ])('%o gives %j', (value, text) => {
    expect(load_error_text(value)).toBe(text);
  });
});

describe('next_relock_summary', () => {
  const now = 1_700_000_000_000;
  const s = now / 1000;
  it.each([
    ['no state', null, null],
    ['no candidate', app_state([folder({ id: 1, status: 'locked' })]), null],
    [
      'a partial failure that does not read as unlocked with a session is not counted',
      app_state([
        folder({ id: 1, status: 'partial_failure', partial_target: 'locked', session_expires_at: s + 100 }),
        folder({ id: 2, status: 'partial_failure', partial_target: 'not_found', session_expires_at: s + 100 }),
        folder({ id: 3, status: 'partial_failure', partial_target: 'unlocked', session_expires_at: null }),
        folder({ id: 4, status: 'locking', session_expires_at: null }),
      ]),
      null,
    ],
    [
      'folders left unlocked with no session count, with no minutes of their own',
      app_state([
        folder({ id: 1, status: 'unlocked', session_expires_at: null }),
        folder({ id: 2, status: 'unlocked', session_expires_at: 0 }),
      ]),
      { count: 2, minutes: null },
    ],
    [
      'a partial failure that reads as unlocked counts with its session',
      app_state([
        folder({ id: 1, status: 'partial_failure', partial_target: 'unlocked', session_expires_at: s + 600 }),
        folder({ id: 2, status: 'unlocked', session_expires_at: null }),
      ]),
      { count: 2, minutes: 10 },
    ],
    ['30 s away is 1 minute', app_state([folder({ id: 1, status: 'unlocked', session_expires_at: s + 30 })]), { count: 1, minutes: 1 }],
    ['61 s away is 2 minutes', app_state([folder({ id: 1, status: 'unlocked', session_expires_at: s + 61 })]), { count: 1, minutes: 2 }],
    [
      'the earliest of two counts',
      app_state([
        folder({ id: 1, status: 'unlocked', session_expires_at: s + 3600 }),
        folder({ id: 2, status: 'unlocked', session_expires_at: s + 900 }),
      ]),
      { count: 2, minutes: 15 },
    ],
    ['passed shows the count only', app_state([folder({ id: 1, status: 'unlocked', session_expires_at: s - 5 })]), { count: 1, minutes: null }],
    ['exactly now shows the count only', app_state([folder({ id: 1, status: 'unlocked', session_expires_at: s })]), { count: 1, minutes: null }],
  ])('%s', (_name, state, summary) => {
    expect(next_relock_summary(state, now)).toEqual(summary);
  });
});

// The same table as the program's count (the quit question and the close warning count by it).
describe('counts_as_unlocked', () => {
  const END = 4_000_000_000;
  it.each([
    ['unlocked', 'unlocked', null, END, true],
    ['unlocked with no session', 'unlocked', null, null, true],
    ['partial failure reading as unlocked', 'partial_failure', 'unlocked', END, true],
    ['partial failure reading as unlocked with no session', 'partial_failure', 'unlocked', null, false],
    ['partial failure with session 0', 'partial_failure', 'unlocked', 0, false],
    ['partial failure not found', 'partial_failure', 'not_found', END, false],
    ['partial failure reading as locked', 'partial_failure', 'locked', END, false],
    ['locked', 'locked', null, null, false],
    ['locking', 'locking', null, null, false],
    ['unlocking', 'unlocking', null, END, false],
    ['recovery required', 'recovery_required', null, null, false],
  ] as const)('%s', (_name, status, partial_target, session_expires_at, counted) => {
    expect(counts_as_unlocked(folder({ id: 1, status, partial_target, session_expires_at }))).toBe(counted);
  });
});

describe('is_expired', () => {
  it.each([
    ['exactly now', folder({ id: 1, status: 'unlocked', session_expires_at: 100 }), true],
    ['a fraction later', folder({ id: 1, status: 'unlocked', session_expires_at: 101 }), false],
    ['no session', folder({ id: 1, status: 'unlocked', session_expires_at: null }), false],
    ['session 0', folder({ id: 1, status: 'unlocked', session_expires_at: 0 }), false],
    ['partial failure', folder({ id: 1, status: 'partial_failure', session_expires_at: 50 }), false],
  ])('%s', (_name, f, expired) => {
    expect(is_expired(f, 100.5 - 0.5)).toBe(expired);
  });
});

describe('is_already_locked_refusal', () => {
  it.each([
    ["IO error: Cannot lock folder 3 — status is 'locked', expected 'unlocked'", true],
    ["IO error: Cannot lock folder 3 — status is 'locking', expected 'unlocked'", true],
    ["Cannot lock folder 3 — status is 'unlocking', expected 'unlocked'", false],
    ["Cannot lock folder 3 — status is 'recovery_required', expected 'unlocked'", false],
    ["Cannot lock folder 3\n— status is 'locked'", false],
    ["cannot lock folder 3 — status is 'locked'", false],
    ['IO error: Another ZUL operation is already running. Current holder: lock folder 2.', false],
  ])('%j → %s', (text, match) => {
    expect(is_already_locked_refusal(text)).toBe(match);
  });
});

describe('relock_backoff_ms', () => {
  it('doubles per failure up to a minute', () => {
    expect([0, 1, 2, 3, 5, 6, 20].map(relock_backoff_ms)).toEqual([0, 2000, 4000, 8000, 32000, 60000, 60000]);
  });
});

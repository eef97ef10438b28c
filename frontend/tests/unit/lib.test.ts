import { describe, expect, it } from 'vitest';

import { error_text, load_error_text } from '../../src/lib/error_text';
import {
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
      'partial failure and no session are not counted',
      app_state([
        folder({ id: 1, status: 'partial_failure', session_expires_at: s + 100 }),
        folder({ id: 2, status: 'unlocked', session_expires_at: null }),
        folder({ id: 3, status: 'unlocked', session_expires_at: 0 }),
      ]),
      null,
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

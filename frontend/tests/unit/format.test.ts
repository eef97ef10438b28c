import { describe, expect, it } from 'vitest';

import {
  contents_text,
  failure_summary,
  format_remaining,
  format_size,
  is_busy_message,
  phase_words,
  plain_busy_text,
  status_dot_class,
  status_label,
  status_mark_is_round,
} from '../../src/lib/format';
import { progress_percent, progress_step, progress_subline, progress_text, STARTING_ENTRY } from '../../src/lib/progress';

const NOW_MS = 1_800_000_000_000;
const NOW_S = NOW_MS / 1000;

describe('format_remaining', () => {
  it.each([
    ['no expiry', null, ''],
    ['expiry 0', 0, ''],
    ['exactly 2 hours', NOW_S + 7200, '2h 0m'],
    ['one second under 2 hours', NOW_S + 7199, '1h 59m'],
    ['90 seconds', NOW_S + 90, '1m 30s'],
    ['59 seconds', NOW_S + 59, '59s'],
    ['1 minute exactly', NOW_S + 60, '1m 0s'],
    ['expiry now', NOW_S, 'Expired'],
    ['a past expiry', NOW_S - 5, 'Expired'],
  ])('%s', (_name, expiry, text) => {
    expect(format_remaining(expiry, NOW_MS)).toBe(text);
  });

  it('rounds the remaining seconds down', () => {
    expect(format_remaining(NOW_S + 60, NOW_MS + 1)).toBe('59s');
    expect(format_remaining(NOW_S + 1, NOW_MS + 999)).toBe('0s');
  });
});

describe('format_size', () => {
  it.each([
    [null, '0 B'],
    [0, '0 B'],
    [1, '1.0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10_239, '10.0 KB'],
    [10_240, '10 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [1024 ** 3 * 5.25, '5.3 GB'],
    [1024 ** 4, '1.0 TB'],
    // Just under a unit boundary the logarithm rounds up; the unit must not.
    [1024 ** 5 - 1, '1024 TB'],
    [1024 ** 5 * 3, '3072 TB'],
  ])('%s bytes', (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });
});

describe('status_label, status_dot_class and the mark shape', () => {
  it.each([
    ['locked', null, 'Locked', 'dot-green', true],
    ['unlocked', 'locked', 'Unlocked', 'dot-orange', false],
    ['locking', null, 'Locking…', 'dot-blue', false],
    ['unlocking', null, 'Unlocking…', 'dot-blue', false],
    ['recovery_required', null, 'Recovery Needed', 'dot-red', false],
    ['partial_failure', 'locked', 'Locked', 'dot-green dot-ring', true],
    ['partial_failure', 'unlocked', 'Unlocked', 'dot-orange dot-ring', false],
    ['partial_failure', 'ambiguous', 'Partial', 'dot-yellow', false],
    ['partial_failure', 'not_found', 'Not Found', 'dot-yellow', false],
    ['partial_failure', null, 'Partial', 'dot-yellow', false],
    ['migrating', null, 'migrating', 'dot-blue', false],
  ] as const)('%s / %s', (status, target, words, dot, round) => {
    expect(status_label(status, target)).toBe(words);
    expect(status_dot_class(status, target)).toBe(dot);
    expect(status_mark_is_round(status, target)).toBe(round);
  });
});

describe('failure_summary', () => {
  it.each([
    ['locked', 1, '1 file inside is still readable'],
    ['locked', 3, '3 files inside are still readable'],
    ['locked', 0, '0 files inside are still readable'],
    ['unlocked', 1, "1 file couldn't be restored"],
    ['unlocked', 2, "2 files couldn't be restored"],
    ['ambiguous', 1, '1 file needs attention'],
    ['ambiguous', 0, 'Some files need attention — retry to see details'],
    ['not_found', 1, 'The folder was not found — see details'],
    [null, 4, '4 files need attention'],
    [null, undefined, 'Some files need attention — retry to see details'],
  ] as const)('%s, %s', (target, n, text) => {
    expect(failure_summary(target, n)).toBe(text);
  });
});

describe('small texts', () => {
  it.each([
    ['rename_files', 'renaming files'],
    ['flip_headers', 'encoding file contents'],
    ['rename_dirs', 'renaming folders'],
    ['rename_root', 'renaming the folder root'],
    ['set_hidden', 'marking folder hidden'],
    ['remove_hidden', 'removing hidden flag'],
    ['locate_folder', 'finding the folder'],
    ['walk_files', 'walk_files'],
    ['StatusMismatch', 'StatusMismatch'],
    ['toString', 'toString'],
  ])('phase %s reads "%s"', (phase, words) => {
    expect(phase_words(phase)).toBe(words);
  });

  it.each([
    [null, null, null],
    [null, 3, null],
    [12, 1, '12 files, 1 folder'],
    [1, 0, '1 file'],
    [0, 0, '0 files'],
    [2, 5, '2 files, 5 folders'],
  ])('contents of %s files and %s folders', (files, dirs, text) => {
    expect(contents_text(files, dirs)).toBe(text);
  });

  it.each([
    ['Another ZUL operation is already running. Current holder: lock folder 3.', true],
    ['IO error: Another ZUL operation is already running. Please wait for it to finish.', false],
    ['Retry failed: IO error: Another ZUL operation is already running.', false],
    ['Path is not a directory', false],
  ])('is_busy_message(%s)', (text, busy) => {
    expect(is_busy_message(text)).toBe(busy);
  });
});

// What the banners show of a busy refusal: the holder in words, never its process id, start time or folder id.
describe('plain_busy_text', () => {
  const RUNNING = 'Another ZUL operation is already running.';
  it.each([
    [
      'the holder with everything',
      'IO error: Another ZUL operation is already running. Current holder: lock folder 2 by pid 4242 since 2026-12-17T12:54:12.123456789+00:00.',
      `IO error: ${RUNNING} ZUL is locking a folder; try again when it has finished.`,
    ],
    [
      'no folder',
      'Another ZUL operation is already running. Current holder: relock_expired by pid 7 since 2026-12-17T12:54:12+00:00.',
      `${RUNNING} ZUL is locking folders whose time ran out; try again when it has finished.`,
    ],
    ['operation and folder only', `${RUNNING} Current holder: recover folder 3.`, `${RUNNING} ZUL is checking a folder; try again when it has finished.`],
    ['an operation it does not know', `${RUNNING} Current holder: mystery folder 3.`, `${RUNNING} Try again when it has finished.`],
    ['no holder', `${RUNNING} Please wait for it to finish.`, `${RUNNING} Try again when it has finished.`],
    [
      'inside a list, what follows stays',
      `Could not lock every folder: folder 4: ${RUNNING} Current holder: lock_all by pid 9 since 2026-12-17T12:54:12.5+00:00.; Docs is still unlocked`,
      `Could not lock every folder: folder 4: ${RUNNING} ZUL is locking all folders; try again when it has finished.; Docs is still unlocked`,
    ],
    ['another text', 'Path is not a directory', 'Path is not a directory'],
  ])('%s', (_name, text, shown) => {
    expect(plain_busy_text(text)).toBe(shown);
    expect(plain_busy_text(text)).not.toMatch(/pid|since/);
  });
});

describe('the progress of an operation', () => {
  const counted = { current: 4, total: 10, indeterminate: false };

  it.each([
    ['started', undefined, { folder_id: 1, stage: 'started', total: 7 }, { current: 0, total: 7, indeterminate: false }],
    ['started without total', counted, { folder_id: 1, stage: 'started' }, { current: 0, total: 0, indeterminate: false }],
    ['processing', counted, { folder_id: 1, stage: 'processing', index: 6, total: 10 }, { current: 6, total: 10, indeterminate: false }],
    ['processing never moves back', counted, { folder_id: 1, stage: 'processing', index: 2, total: 10 }, { current: 4, total: 10, indeterminate: false }],
    ['processing from nothing', undefined, { folder_id: 1, stage: 'processing' }, { current: 0, total: 0, indeterminate: false }],
    ['renaming keeps the count', counted, { folder_id: 1, stage: 'renaming_folders' }, { current: 4, total: 10, indeterminate: true, label: 'Renaming folders…' }],
    ['renaming before any start', undefined, { folder_id: 1, stage: 'renaming_folders' }, { current: 0, total: 0, indeterminate: true, label: 'Renaming folders…' }],
    ['retrying', counted, { folder_id: 1, stage: 'retrying' }, { current: 0, total: 0, indeterminate: true, label: 'Retrying…' }],
  ])('%s', (_name, previous, payload, entry) => {
    expect(progress_step(previous, payload)).toEqual({ kind: 'set', folderId: 1, entry });
  });

  it.each([
    ['finished ends it', { folder_id: 2, stage: 'finished' }, { kind: 'finished', folderId: 2 }],
    ['an unknown stage does nothing', { folder_id: 2, stage: 'paused' }, { kind: 'ignore' }],
    ['a text id is invalid', { folder_id: '2', stage: 'started' }, { kind: 'invalid' }],
    ['no id is invalid', { stage: 'started' }, { kind: 'invalid' }],
    ['no object is invalid', null, { kind: 'invalid' }],
  ])('%s', (_name, payload, step) => {
    expect(progress_step(undefined, payload)).toEqual(step);
  });

  it.each([
    ['counted', { current: 3, total: 8, indeterminate: false }, '3 / 8 files', '3 / 8', 38],
    ['empty', { current: 0, total: 0, indeterminate: false }, '0 / 0 files', '0 / 0', 0],
    ['starting', STARTING_ENTRY, 'Starting lock…', 'Starting lock…', 0],
    ['indeterminate without label', { current: 0, total: 0, indeterminate: true }, 'Working…', 'Working…', 0],
  ])('%s entry texts and width', (_name, entry, text, subline, percent) => {
    expect(progress_text(entry)).toBe(text);
    expect(progress_subline(entry)).toBe(subline);
    expect(progress_percent(entry)).toBe(percent);
  });
});

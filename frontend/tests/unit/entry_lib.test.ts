import { describe, expect, it } from 'vitest';

import { group_open_files, open_files_sentence, unlocked_folders_sentence } from '../../src/lib/open_files';
import { is_full_path, last_path_component } from '../../src/lib/paths';
import { pin_problem } from '../../src/lib/pin';
import { counter_line, progress_percent, stage_label, uninstall_advice } from '../../src/lib/uninstall';

describe('path helpers', () => {
  it.each([
    ['/home/user/Photos', 'Photos'],
    ['/home/user/Photos/', 'Photos'],
    ['//srv//share', 'share'],
    ['Photos', 'Photos'],
    ['/', '/'],
    ['', ''],
    // A backslash is part of a name on this system, not a separator.
    ['/home/user/a\\b', 'a\\b'],
    ['C:\\Users\\me', 'C:\\Users\\me'],
  ])('last_path_component(%j) is %j', (path, last) => {
    expect(last_path_component(path)).toBe(last);
  });

  it.each([
    ['/home/user/x', true],
    ['/', true],
    ['x', false],
    ['./x', false],
    ['~/x', false],
    ['', false],
    ['C:\\Photos', false],
    ['\\\\server\\share', false],
  ])('is_full_path(%j) is %s', (text, full) => {
    expect(is_full_path(text)).toBe(full);
  });
});

describe('pin_problem', () => {
  it.each([
    ['1234', '1234', null],
    ['123456', '123456', null],
    ['123', '123', 'PIN must be 4-6 digits'],
    ['1234567', '1234567', 'PIN must be 4-6 digits'],
    ['', '', 'PIN must be 4-6 digits'],
    ['abcd', 'abcd', 'PIN must be 4-6 digits'],
    ['12 34', '12 34', 'PIN must be 4-6 digits'],
    ['１２３４', '１２３４', 'PIN must be 4-6 digits'], // full-width digits are not ASCII
    ['٠١٢٣', '٠١٢٣', 'PIN must be 4-6 digits'],
    ['1234', '12345', 'PINs do not match'],
    ['1234', '', 'PINs do not match'],
    ['abc', '1234', 'PIN must be 4-6 digits'], // the format is checked first
  ])('%j / %j gives %j', (pin, confirmation, problem) => {
    expect(pin_problem(pin, confirmation)).toBe(problem);
  });
});

describe('the open-files list', () => {
  it('groups by program in name order and keeps the order inside a group', () => {
    const groups = group_open_files([
      { path: '/a/one', process: 'zed' },
      { path: '/b/two', process: 'make' },
      { path: '/b/three', process: 'zed' },
      { path: '/c/four', process: 'editor' },
      { path: '/c/five', process: 'make' },
    ]);
    expect(groups.map((g) => [g.process, g.entries.map((e) => e.path)])).toEqual([
      ['editor', ['/c/four']],
      ['make', ['/b/two', '/c/five']],
      ['zed', ['/a/one', '/b/three']],
    ]);
  });

  it('lists an entry without a program name under "Unknown", together with a program of that name', () => {
    const groups = group_open_files([
      { path: '/a/one', process: '' },
      { path: '/a/two', process: 'Unknown' },
    ]);
    expect(groups).toEqual([{ process: 'Unknown', entries: [{ path: '/a/one', process: '' }, { path: '/a/two', process: 'Unknown' }] }]);
  });

  it.each([
    [1, '1 file is open in another app. Locking now may cause it to lose access.'],
    [2, '2 files are open in other apps. Locking now may cause them to lose access.'],
    [0, '0 files are open in other apps. Locking now may cause them to lose access.'],
  ])('open-files sentence for %i', (n, text) => {
    expect(open_files_sentence(n)).toBe(text);
  });

  it.each([
    [1, '1 folder is currently unlocked. Quit ZUL without locking it and its contents'],
    [3, '3 folders are currently unlocked. Quit ZUL without locking them and their contents'],
  ])('unlocked-folders sentence for %i', (n, start) => {
    expect(unlocked_folders_sentence(n)).toBe(`${start} will stay visible to anyone using your computer.`);
  });
});

describe('uninstall progress and advice', () => {
  it.each([
    ['removing-watchdog', 'Removing scheduled tasks'],
    ['restoring-files', 'Restoring files'],
    ['wiping-data', 'Wiping ZUL data'],
    ['starting', 'Starting…'],
    ['something-new', 'Starting…'],
    ['toString', 'Starting…'],
  ])('stage %j reads %j', (stage, label) => {
    expect(stage_label(stage)).toBe(label);
  });

  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [1, 8, 13], // 12.5 rounds up
    [2, 3, 67],
    [30, 100, 30],
    [30, 30, 100],
  ])('%i of %i is %i %%', (index, total, percent) => {
    expect(progress_percent(index, total)).toBe(percent);
  });

  it.each([
    ['restoring-files', 3, 30, '3 / 30 files'],
    ['restoring-files', 0, 0, 'Please wait…'],
    ['wiping-data', 30, 30, 'Please wait…'],
    ['starting', 0, 0, 'Please wait…'],
  ])('counter in %s at %i/%i', (stage, index, total, line) => {
    expect(counter_line(stage, index, total)).toBe(line);
  });

  const FOLDERS = /^One or more folders couldn't be unlocked/;
  const AGAIN = /^Close this dialog and try again from Settings → Troubleshooting\.$/;
  it.each([
    ['Could not remove the old scheduled relock helper: denied. Preparation stopped so no background task is left behind.', FOLDERS],
    ['Another operation is running: UNLOCK_FOLDER', FOLDERS],
    ['Busy with /home/u/Folder', FOLDERS],
    ['Relocking in progress', FOLDERS],
    ['SQLite error: disk I/O error', AGAIN],
    ['', AGAIN],
  ])('advice for %j', (error, advice) => {
    expect(uninstall_advice(error)).toMatch(advice);
  });
});

import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { CloseWarningDialog } from '../../src/dialogs/CloseWarningDialog';
import { ExitScanDialog } from '../../src/dialogs/ExitScanDialog';
import { UninstallDialog } from '../../src/dialogs/UninstallDialog';
import { UnlockDialog } from '../../src/dialogs/UnlockDialog';
import type { OpenFileHolder } from '../../src/shell/commands';
import type { FakeShell } from '../../src/shell/fake';
import { clean_up_after_each, settle, start_dialog_test } from './fixtures';

let shell: FakeShell;

beforeEach(() => {
  shell = start_dialog_test();
});

clean_up_after_each();

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const buttons = () => screen.getAllByRole('button').map((b) => b.textContent);
const escape = () => fireEvent.keyDown(window, { key: 'Escape' });

async function click(name: string): Promise<void> {
  fireEvent.click(button(name));
  await settle();
}

describe('UnlockDialog', () => {
  const FOLDER = { id: 7, display_name: 'Tax papers' };

  it.each([
    ['1 hour by default', 60, '1 hour', 60],
    ['no default takes 2 hours', 0, '2 hours', 120],
    ['a missing default takes 2 hours', undefined, '2 hours', 120],
    ['a stored value none of the three highlights none and is passed as it is', 30, null, 30],
  ])('%s', async (_name, defaultDuration, highlighted, minutes) => {
    const onUnlock = vi.fn();
    render(<UnlockDialog folder={FOLDER} defaultDuration={defaultDuration} onUnlock={onUnlock} onCancel={() => {}} />);
    const pressed = screen.queryAllByRole('button', { pressed: true }).map((b) => b.textContent);
    expect(pressed).toEqual(highlighted === null ? [] : [highlighted]);
    await click('Unlock');
    expect(onUnlock).toHaveBeenCalledWith(7, minutes);
  });

  it('shows its texts and durations in order, and a click only selects', async () => {
    const onUnlock = vi.fn();
    render(<UnlockDialog folder={FOLDER} defaultDuration={120} onUnlock={onUnlock} onCancel={() => {}} />);
    expect(screen.getByRole('dialog', { name: 'Unlock Folder' }).textContent).toContain('Tax papers');
    expect(screen.getByText('Duration')).toBeTruthy();
    expect(buttons()).toEqual(['', '15 min', '1 hour', '2 hours', 'Cancel', 'Unlock']);
    await click('15 min');
    expect(onUnlock).not.toHaveBeenCalled();
    expect(screen.getAllByRole('button', { pressed: true }).map((b) => b.textContent)).toEqual(['15 min']);
    await click('Unlock');
    expect(onUnlock).toHaveBeenCalledWith(7, 15);
  });

  it('"All Folders" passes id null; the selection ignores later changes of the default', async () => {
    const onUnlock = vi.fn();
    const all = { id: null, display_name: 'All Folders' };
    const view = render(<UnlockDialog folder={all} defaultDuration={15} onUnlock={onUnlock} onCancel={() => {}} />);
    view.rerender(<UnlockDialog folder={all} defaultDuration={60} onUnlock={onUnlock} onCancel={() => {}} />);
    // One title that says it all, not "Unlock Folder" over "All Folders".
    expect(screen.getByRole('heading').textContent).toBe('Unlock All Folders');
    expect(screen.queryByText('All Folders')).toBeNull();
    await click('Unlock');
    expect(onUnlock).toHaveBeenCalledWith(null, 15);
  });

  it('reads "Unlocking…" while the unlock runs, also when it fails; Cancel, the overlay and Escape still cancel', async () => {
    let finish: (ok: boolean) => void = () => {};
    const onUnlock = vi.fn(() => new Promise<void>((resolve, reject) => (finish = (ok) => (ok ? resolve() : reject('IO error')))));
    const onCancel = vi.fn();
    render(<UnlockDialog folder={FOLDER} defaultDuration={60} onUnlock={onUnlock} onCancel={onCancel} />);
    await click('Unlock');
    expect(button('Unlocking…').disabled).toBe(true);
    await click('Cancel');
    await click('Cancel unlock');
    escape();
    expect(onCancel).toHaveBeenCalledTimes(3);
    finish(false);
    await settle();
    expect(button('Unlock').disabled).toBe(false);
  });
});

describe('ExitScanDialog', () => {
  const OPEN: OpenFileHolder[] = [
    { path: '/home/u/Photos', process: 'viewer' },
    { path: '/home/u/Taxes', process: 'viewer' },
  ];

  it.each([
    [
      'one unlocked folder',
      { unlockedCount: 1 },
      'Unlocked Folders',
      '1 folder is currently unlocked. Quit ZUL without locking it and its contents will stay visible to anyone using your computer.',
      ['Lock & Quit', 'Go Back', 'Quit Without Locking'],
    ],
    [
      'two unlocked folders',
      { unlockedCount: 2 },
      'Unlocked Folders',
      '2 folders are currently unlocked.',
      ['Lock & Quit', 'Go Back', 'Quit Without Locking'],
    ],
    [
      'a quit while a folder is being locked says so, not that it is unlocked',
      { lockingCount: 1 },
      'Unlocked Folders',
      '1 folder is being locked right now.',
      ['Lock & Quit', 'Go Back', 'Quit Without Locking'],
    ],
    [
      'folders being unlocked beside an unlocked one',
      { unlockedCount: 1, unlockingCount: 2 },
      'Unlocked Folders',
      '2 folders are being unlocked right now.1 folder is currently unlocked.',
      ['Lock & Quit', 'Go Back', 'Quit Without Locking'],
    ],
    [
      'the open-files warning before a lock',
      { openFiles: OPEN },
      'Files Still Open',
      '2 files are open in other apps. Locking now may cause them to lose access.',
      ['Lock Now', 'Go Back'],
    ],
    [
      'a failed check',
      { unlockedCount: 0, openFiles: [], scanError: 'SQLite error: locked' },
      'Quit Check Failed',
      'ZUL could not confirm whether any folders are unlocked or files are open, so it did not quit.SQLite error: locked',
      ['Go Back'],
    ],
    [
      'a failed check with unlocked folders still offers to quit',
      { unlockedCount: 2, scanError: 'boom' },
      'Quit Check Failed',
      'so it did not quit.boom',
      ['Go Back', 'Quit Without Locking'],
    ],
  ])('%s', (_name, props, title, body, names) => {
    render(<ExitScanDialog {...props} />);
    const dialog = screen.getByRole('dialog', { name: title });
    // An open padlock over folders left open; a closed one otherwise.
    expect(dialog.textContent).toContain(title === 'Unlocked Folders' ? '🔓' : '🔒');
    expect(dialog.textContent).toContain(body);
    expect(buttons()).toEqual(names);
  });

  it('groups the open files by program, each a file in its folder, with the whole path as tooltip', () => {
    render(
      <ExitScanDialog
        unlockedCount={1}
        openFiles={[...OPEN, { path: '/home/u/back\\slash', process: '' }, { path: '/srv/One/', process: 'editor' }]}
      />,
    );
    expect(screen.getByText('4 files are open in other apps. Locking now may cause them to lose access.')).toBeTruthy();
    const groups = [...screen.getByTestId('open-files').children].map((g) => [...g.children].map((p) => [p.textContent, p.getAttribute('title')]));
    expect(groups).toEqual([
      [['editor', null], ['A file in One', '/srv/One/']],
      [['Unknown', null], ['A file in back\\slash', '/home/u/back\\slash']],
      [['viewer', null], ['A file in Photos', '/home/u/Photos'], ['A file in Taxes', '/home/u/Taxes']],
    ]);
  });

  it('one open file is told in the singular', () => {
    render(<ExitScanDialog openFiles={[OPEN[0]!]} />);
    expect(screen.getByText('1 file is open in another app. Locking now may cause it to lose access.')).toBeTruthy();
  });

  it.each([
    ['Lock & Quit', 'Locking…', 'lock'],
    ['Quit Without Locking', 'Quitting…', 'quit'],
  ])('"%s" reads "%s" from then on with every button disabled; Escape still cancels', async (name, busy, which) => {
    const onLockAndQuit = vi.fn(() => Promise.reject('ignored'));
    const onQuitWithoutLocking = vi.fn();
    const onCancel = vi.fn();
    render(
      <ExitScanDialog unlockedCount={1} onLockAndQuit={onLockAndQuit} onQuitWithoutLocking={onQuitWithoutLocking} onCancel={onCancel} />,
    );
    await click(name);
    await settle(10000);
    expect((which === 'lock' ? onLockAndQuit : onQuitWithoutLocking).mock.calls).toHaveLength(1);
    expect(button(busy)).toBeTruthy();
    expect(screen.getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    escape();
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('"Go Back" cancels; a click on the overlay does nothing', async () => {
    const onCancel = vi.fn();
    render(<ExitScanDialog openFiles={OPEN} onCancel={onCancel} />);
    fireEvent.click(screen.getByRole('dialog'));
    expect(onCancel).not.toHaveBeenCalled();
    await click('Go Back');
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe('CloseWarningDialog', () => {
  it('"Lock & Close" relocks, then hides the window and ends the dialog', async () => {
    shell.hold('relock_all_for_close').answer('hide_main_window', null);
    const onDone = vi.fn();
    render(<CloseWarningDialog onDone={onDone} />);
    expect(screen.getByRole('dialog', { name: 'Folders are still unlocked' })).toBeTruthy();
    expect(buttons()).toEqual(['Lock & Close', 'Keep Open', 'Close Without Locking']);
    await click('Lock & Close');
    expect(buttons()).toEqual(['Locking…', 'Keep Open', 'Close Without Locking']);
    expect(screen.getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(shell.calls_of('hide_main_window')).toEqual([]);
    shell.pending('relock_all_for_close')[0]!.resolve(null);
    await settle();
    expect(shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith('event:'))).toEqual(['relock_all_for_close', 'hide_main_window']);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('a failed relock shows its text, keeps the window and the dialog, and "Close Without Locking" then hides', async () => {
    shell.fail('relock_all_for_close', 'Could not lock every folder: folder 3: volume offline').answer('hide_main_window', null);
    const onDone = vi.fn();
    render(<CloseWarningDialog onDone={onDone} />);
    await click('Lock & Close');
    expect(screen.getByRole('alert').textContent).toBe(
      "Couldn't lock before closing: Could not lock every folder: folder 3: volume offline",
    );
    expect(shell.calls_of('hide_main_window')).toEqual([]);
    expect(onDone).not.toHaveBeenCalled();
    expect(button('Lock & Close').disabled).toBe(false);
    expect(console.error).toHaveBeenCalledWith('Close relock failed:', 'Could not lock every folder: folder 3: volume offline');
    await click('Close Without Locking');
    expect(shell.calls_of('hide_main_window')).toHaveLength(1);
    expect(shell.calls_of('relock_all_for_close')).toHaveLength(1);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('"Keep Open" and Escape end it without a command; Escape works while locking and the relock still hides after', async () => {
    shell.hold('relock_all_for_close').answer('hide_main_window', null);
    const onDone = vi.fn();
    render(<CloseWarningDialog onDone={onDone} />);
    await click('Keep Open');
    escape();
    expect(onDone).toHaveBeenCalledTimes(2);
    expect(shell.calls.filter((c) => !c.cmd.startsWith('event:'))).toEqual([]);
    await click('Lock & Close');
    escape();
    expect(onDone).toHaveBeenCalledTimes(3);
    shell.pending('relock_all_for_close')[0]!.resolve(null);
    await settle();
    expect(shell.calls_of('hide_main_window')).toHaveLength(1);
    expect(onDone).toHaveBeenCalledTimes(4);
  });
});

describe('UninstallDialog', () => {
  const phase = () => document.querySelector('[data-phase]')?.getAttribute('data-phase');
  const title = () => document.querySelector('h2')?.textContent;
  const fill = () => (document.querySelector('.uninstall-fill') as HTMLElement).style.width;
  const stage = () => document.querySelector('.uninstall-stage')?.textContent;
  const counter = () => document.querySelector('.uninstall-counter')?.textContent;
  const REPORT = { failed_folders: [], app_removal_scheduled: false, app_removal_path: null };

  it('holds its progress subscription while it exists', async () => {
    const view = render(<UninstallDialog onCancel={() => {}} />);
    await settle();
    expect(shell.listener_count('uninstall-progress')).toBe(1);
    view.unmount();
    await settle();
    expect(shell.listener_count('uninstall-progress')).toBe(0);
  });

  it('follows the stages and files, and shows "done" no sooner than 800 ms after "Prepare"', async () => {
    shell.hold('uninstall_zul');
    render(<UninstallDialog onCancel={() => {}} />);
    await settle();
    expect(title()).toBe('Prepare to Uninstall?');
    await click('Prepare');
    expect([phase(), title(), stage(), fill(), counter()]).toEqual(['working', 'Preparing…', 'Starting…', '0%', 'Please wait…']);
    expect(screen.queryAllByRole('button')).toEqual([]);
    const steps: [object | null, string, string, string][] = [
      [{ stage: 'removing-watchdog' }, 'Removing scheduled tasks', '0%', 'Please wait…'],
      [{ stage: 'restoring-files', index: 30, total: 30 }, 'Restoring files', '100%', '30 / 30 files'],
      [{ stage: 'restoring-files', index: 31, total: 100 }, 'Restoring files', '31%', '31 / 100 files'],
      [{ stage: 'restoring-files', total: 'x' }, 'Restoring files', '31%', '31 / 100 files'],
      [null, 'Restoring files', '31%', '31 / 100 files'],
      [{ stage: '' }, 'Restoring files', '31%', '31 / 100 files'],
      [{ stage: 'wiping-data', index: 1, total: 1 }, 'Wiping ZUL data', '31%', 'Please wait…'],
    ];
    for (const [payload, label, width, line] of steps) {
      shell.emit('uninstall-progress', payload as never);
      await settle();
      expect([stage(), fill(), counter()]).toEqual([label, width, line]);
    }
    await settle(300);
    shell.pending('uninstall_zul')[0]!.resolve(REPORT);
    await settle(499);
    expect(phase()).toBe('working');
    await settle(1);
    expect([phase(), title()]).toEqual(['done', 'Almost done']);
    expect(buttons()).toEqual(['Later', 'Quit ZUL']);
  });

  it.each([
    ['a report without failures', REPORT, 'done'],
    ['a report without the member', {}, 'done'],
    ['no report at all', null, 'done'],
    [
      'a report with failures',
      { ...REPORT, failed_folders: [{ original_path: '/home/u/Offline', reason: 'folder is still locked' }, { original_path: '/home/u/B', reason: '2 file(s) failed to restore' }] },
      'done-with-failures',
    ],
  ])('%s: its content after 800 ms', async (_name, report, next) => {
    shell.answer('uninstall_zul', report as never);
    render(<UninstallDialog onCancel={() => {}} />);
    await click('Prepare');
    expect(phase()).toBe('working');
    await settle(799);
    expect(phase()).toBe('working');
    await settle(1);
    expect(phase()).toBe(next);
    if (next === 'done-with-failures') {
      expect(title()).toBe('Preparation stopped');
      expect(screen.getAllByRole('listitem').map((li) => [...li.children].map((c) => c.textContent))).toEqual([
        ['/home/u/Offline', 'folder is still locked'],
        ['/home/u/B', '2 file(s) failed to restore'],
      ]);
      expect(buttons()).toEqual(['Close']);
    }
  });

  it('names the folders a stopped preparation unlocked, and when they lock again', async () => {
    shell.answer('uninstall_zul', {
      ...REPORT,
      failed_folders: [{ original_path: '/home/u/Gone', reason: 'locked folder not found' }],
      relocking_folders: ['/home/u/Photos', '/home/u/Tax'],
      relock_minutes: 120,
    });
    render(<UninstallDialog onCancel={() => {}} />);
    await click('Prepare');
    await settle(800);
    expect(title()).toBe('Preparation stopped');
    expect(document.querySelector('[data-relock-note]')?.textContent).toBe(
      'These folders were unlocked while preparing and lock again in 120 minutes:',
    );
    expect([...document.querySelectorAll('[data-relocking] li')].map((li) => li.textContent)).toEqual(['/home/u/Photos', '/home/u/Tax']);
  });

  it.each([
    ['Another operation is running: unlock_folder', "One or more folders couldn't be unlocked"],
    ['Could not remove the old scheduled relock helper: denied. Preparation stopped so no background task is left behind.', "One or more folders couldn't be unlocked"],
    ['SQLite error: disk I/O error', 'Close this dialog and try again from Settings → Troubleshooting.'],
  ])('a failure "%s" shows at once with its advice', async (error, advice) => {
    shell.fail('uninstall_zul', error);
    const onCancel = vi.fn();
    render(<UninstallDialog onCancel={onCancel} />);
    await click('Prepare');
    expect([phase(), title()]).toEqual(['error', 'Preparation failed']);
    expect(screen.getByText(error).className).toContain('uninstall-error');
    expect(screen.getByText(/^ZUL's data is still intact — preparation was aborted cleanly\. /).textContent).toContain(advice);
    escape();
    expect(onCancel).not.toHaveBeenCalled();
    await click('Close');
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('Escape cancels only while it asks; "Cancel" cancels', async () => {
    shell.hold('uninstall_zul');
    const onCancel = vi.fn();
    const first = render(<UninstallDialog onCancel={onCancel} />);
    escape();
    expect(onCancel).toHaveBeenCalledTimes(1);
    await click('Cancel');
    expect(onCancel).toHaveBeenCalledTimes(2);
    await click('Prepare');
    escape();
    shell.pending('uninstall_zul')[0]!.resolve(REPORT);
    await settle(800);
    expect(phase()).toBe('done');
    escape();
    expect(onCancel).toHaveBeenCalledTimes(2);
    await click('Later');
    expect(onCancel).toHaveBeenCalledTimes(3);
    first.unmount();
  });

  it('"Quit ZUL" quits; when quitting fails the dialog is closed', async () => {
    shell.answer('uninstall_zul', REPORT).answer('quit_now', null);
    const onCancel = vi.fn();
    render(<UninstallDialog onCancel={onCancel} />);
    await click('Prepare');
    await settle(800);
    await click('Quit ZUL');
    expect(shell.calls_of('quit_now')).toHaveLength(1);
    expect(onCancel).not.toHaveBeenCalled();
    shell.fail('quit_now', 'Operation refused');
    await click('Quit ZUL');
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

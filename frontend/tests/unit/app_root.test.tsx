import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { AppRoot, make_root } from '../../src/app/AppRoot';
import type { RootState } from '../../src/app/root_state';
import type { AppStateView, FolderOpResult } from '../../src/shell/commands';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';
import { app_state, clean_up_after_each, folder, settle } from './fixtures';

const NOW = 1_800_000_000_000;
const NOW_S = NOW / 1000;
const LOCKED: FolderOpResult = { status: 'locked', failures: [], files_processed: 1, files_total: 1 };

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  shell = install_fake_shell();
  shell.answer('get_data_dir', '/home/u/.local/share/ZUL');
  shell.answer('is_startup_recovery_done', false);
});

clean_up_after_each();

async function mount(state: AppStateView | string): Promise<RootState> {
  if (typeof state === 'string') shell.fail('get_app_state', state);
  else shell.answer('get_app_state', state);
  const root = make_root();
  render(<AppRoot root={root} />);
  await settle();
  return root;
}

/** Mounts the root and goes on to the dashboard. */
async function on_dashboard(state: AppStateView): Promise<RootState> {
  const root = await mount(state);
  act(() => root.onAuthenticated());
  await settle();
  return root;
}

function shown_screen(): string | null {
  return document.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null;
}

describe('the load rule', () => {
  it.each([
    ['no PIN stored shows onboarding', app_state([], false), 'onboarding'],
    ['a stored PIN shows the lock screen', app_state([]), 'auth'],
  ])('%s', async (_name, state, view) => {
    const root = await mount(state);
    expect(root.view.value).toBe(view);
    expect(shown_screen()).toBe(view);
  });

  it('shows "Loading..." until the first answer arrives', async () => {
    shell.hold('get_app_state');
    render(<AppRoot />);
    await settle();
    expect(screen.getByText('Loading...')).toBeTruthy();
    shell.pending('get_app_state')[0]!.resolve(app_state());
    await settle();
    expect(shown_screen()).toBe('auth');
  });

  it('a load that finds no PIN shows onboarding from the dashboard and from settings', async () => {
    const root = await on_dashboard(app_state());
    act(() => root.openSettings());
    shell.answer('get_app_state', app_state([], false));
    await act(() => root.onRefresh());
    expect(root.view.value).toBe('onboarding');
  });

  it('hiding and showing keeps the view: a load with a PIN leaves the dashboard as it is', async () => {
    const root = await on_dashboard(app_state());
    await act(() => root.onRefresh());
    expect(root.view.value).toBe('dashboard');
  });

  it('the last answer to arrive wins', async () => {
    const root = await on_dashboard(app_state([folder({ id: 1 })]));
    shell.hold('get_app_state');
    void root.onRefresh();
    void root.onRefresh();
    const [older, newer] = shell.pending('get_app_state');
    newer!.resolve(app_state([folder({ id: 2 })]));
    await settle();
    older!.resolve(app_state([folder({ id: 3 })]));
    await settle();
    expect(root.appState.value?.folders.map((f) => f.id)).toEqual([3]);
  });

  it('two loads that see a folder in transition make two follow-up chains that end on a calm answer', async () => {
    const root = await on_dashboard(app_state());
    const busy = app_state([folder({ id: 1, status: 'locking' })]);
    shell.answer('get_app_state', busy);
    await act(async () => {
      await Promise.all([root.onRefresh(), root.onRefresh()]);
    });
    const count = () => shell.calls_of('get_app_state').length;
    const before = count();
    await settle(2999);
    expect(count()).toBe(before);
    await settle(1);
    expect(count()).toBe(before + 2);
    await settle(3000);
    expect(count()).toBe(before + 4);
    shell.answer('get_app_state', app_state([folder({ id: 1, status: 'locked' })]));
    await settle(3000);
    expect(count()).toBe(before + 6);
    await settle(9000);
    expect(count()).toBe(before + 6);
  });

  it('a failed load keeps the view and the state and ends its chain; the next good load clears the error', async () => {
    const root = await on_dashboard(app_state([folder({ id: 1, status: 'unlocking' })]));
    shell.fail('get_app_state', 'SQLite error: disk I/O error');
    await settle(3000);
    expect(root.databaseError.value).toBe('SQLite error: disk I/O error');
    expect(root.view.value).toBe('dashboard');
    expect(root.appState.value?.folders[0]?.status).toBe('unlocking');
    expect(screen.getByTestId('status-bar')).toBeTruthy();
    const calls = shell.calls_of('get_app_state').length;
    await settle(9000);
    expect(shell.calls_of('get_app_state').length).toBe(calls);
    shell.answer('get_app_state', app_state());
    await act(() => root.onRefresh());
    expect(root.databaseError.value).toBeNull();
    expect(shown_screen()).toBe('dashboard');
  });
});

describe('the database error screen', () => {
  it('names the manifest path and shows the error as text', async () => {
    await mount('SQLite error: file is not a database <b>x</b>');
    const card = document.querySelector('.database-error-card')!;
    expect(card.querySelector('h1')?.textContent).toBe("ZUL couldn't open its database");
    expect(card.querySelector('.database-error-sentence')?.textContent).toBe(
      "The app's state file at /home/u/.local/share/ZUL/manifest.db couldn't be read. This usually means the file is corrupted or permissions were changed.",
    );
    expect(card.querySelector('.database-error-detail')?.textContent).toBe('SQLite error: file is not a database <b>x</b>');
    expect(card.querySelector('b')).toBeNull();
    expect(card.querySelector('.database-error-advice')?.textContent).toBe(
      'Your locked folders are safe — each has a .zul-recovery sidecar inside it. Quit ZUL, move the manifest aside (e.g. rename to manifest.db.broken), and relaunch. The app will rebuild state from the sidecars.',
    );
  });

  it('leaves the path out when the data folder is not known', async () => {
    shell.fail('get_data_dir', 'nope');
    await mount('IO error: denied');
    expect(document.querySelector('.database-error-sentence')?.textContent).toBe(
      "The app's state file couldn't be read. This usually means the file is corrupted or permissions were changed.",
    );
  });
});

describe('the root events', () => {
  const ROOT_EVENTS = [
    'close-requested',
    'startup-recovery-complete',
    'folder-relocked',
    'folder-state-changed',
    'window-close-warning',
  ] as const;

  it('subscribes to its events in order and lets them go when removed', async () => {
    await mount(app_state());
    expect(shell.calls_of('event:listen').map((a) => a.event)).toEqual(ROOT_EVENTS);
    cleanup();
    await settle();
    for (const e of ROOT_EVENTS) {
      expect(shell.listener_count(e)).toBe(0);
    }
  });

  it.each([
    ['loading', 0],
    ['onboarding', 0],
    ['auth', 1],
    ['dashboard', 1],
    ['settings', 1],
  ] as const)('a background change in view %s makes %i loads', async (view, loads) => {
    const root = await mount(app_state([], view !== 'onboarding'));
    act(() => {
      root.view.value = view;
    });
    const before = shell.calls_of('get_app_state').length;
    shell.emit('folder-relocked', null);
    await settle();
    expect(shell.calls_of('get_app_state').length - before).toBe(loads);
  });

  it.each([
    ['folder-state-changed', () => void shell.emit('folder-state-changed', null)],
    ['the window regaining focus', () => void window.dispatchEvent(new Event('focus'))],
  ])('%s shows a state changed in the background without a click', async (_what, change) => {
    await on_dashboard(app_state([folder({ id: 1, locked_file_count: 4 })]));
    expect(screen.getByTestId('folder-card').textContent).toContain('Unlock');
    shell.answer('get_app_state', app_state([folder({ id: 1, locked_file_count: 4, volume_offline: true })]));
    act(change);
    await settle();
    const card = screen.getByTestId('folder-card');
    expect(card.textContent).toContain('Volume offline');
    expect(card.textContent).not.toContain('Unlock');
  });

  it('the window regaining focus loads nothing once the root is gone', async () => {
    await on_dashboard(app_state());
    cleanup();
    const before = shell.calls_of('get_app_state').length;
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(shell.calls_of('get_app_state')).toHaveLength(before);
  });

  it('a true is_startup_recovery_done while loading starts no load', async () => {
    shell.answer('is_startup_recovery_done', true);
    shell.hold('get_app_state');
    render(<AppRoot />);
    await settle();
    expect(shell.calls_of('get_app_state')).toHaveLength(1);
  });

  it('the close warning opens once and its onDone closes it and loads', async () => {
    const root = await mount(app_state());
    shell.emit('window-close-warning', null);
    await settle();
    shell.emit('window-close-warning', null);
    await settle();
    expect(document.querySelectorAll('[data-dialog="close-warning"]')).toHaveLength(1);
    const before = shell.calls_of('get_app_state').length;
    act(() => root.closeWarningDone());
    await settle();
    expect(document.querySelector('[data-dialog="close-warning"]')).toBeNull();
    expect(shell.calls_of('get_app_state').length).toBe(before + 1);
  });
});

describe('the quit check', () => {
  it.each([
    ['nothing unlocked quits at once without locking', [], 0, [], null],
    ['an unlocked folder asks first', [], 1, [], { unlockedCount: 1, openFiles: [] }],
    [
      'an open file asks first',
      [],
      0,
      [{ path: '/d', process: 'editor' }],
      { unlockedCount: 0, openFiles: [{ path: '/d', process: 'editor' }] },
    ],
    [
      'a folder being locked or unlocked asks first, and is named as such',
      [folder({ id: 1, status: 'locking' }), folder({ id: 2, status: 'unlocking' })],
      0,
      [],
      { unlockedCount: 0, openFiles: [], lockingCount: 1, unlockingCount: 1 },
    ],
  ])('%s', async (_name, folders, count, open, dialog) => {
    const root = await mount(app_state(folders));
    shell.answer('check_open_files', open).answer('get_unlocked_folder_count', count).answer('proceed_exit', null);
    shell.emit('close-requested', null);
    await settle();
    expect(root.exitScan.value).toEqual(dialog);
    expect(shell.calls_of('proceed_exit')).toEqual(dialog ? [] : [{ lockBeforeExit: false }]);
    expect(document.querySelector('[data-dialog="exit-scan"]') !== null).toBe(dialog !== null);
  });

  it('a failed check offers only to go back', async () => {
    const root = await mount(app_state([], false));
    shell.answer('check_open_files', []).fail('get_unlocked_folder_count', 'SQLite error: locked');
    shell.emit('close-requested', null);
    await settle();
    expect(root.exitScan.value).toEqual({ unlockedCount: 0, openFiles: [], scanError: 'SQLite error: locked' });
    expect(shell.calls_of('proceed_exit')).toEqual([]);
    act(() => root.cancelExitScan());
    expect(document.querySelector('[data-dialog="exit-scan"]')).toBeNull();
  });
});

describe('the automatic relock', () => {
  const expired = (id: number, over = {}) => folder({ id, status: 'unlocked', session_expires_at: NOW_S, ...over });

  it('locks only run-out unlocked folders on a reachable volume', async () => {
    shell.answer('lock_folder', LOCKED);
    await on_dashboard(
      app_state([
        expired(1),
        folder({ id: 2, status: 'unlocked', session_expires_at: NOW_S + 5 }),
        folder({ id: 3, status: 'unlocked', session_expires_at: null }),
        folder({ id: 4, status: 'partial_failure', session_expires_at: NOW_S - 10 }),
        expired(5, { volume_offline: true }),
        expired(6),
      ]),
    );
    await settle(1000);
    expect(shell.calls_of('lock_folder')).toEqual([{ folderId: 1 }, { folderId: 6 }]);
  });

  it('does nothing outside the dashboard and settings', async () => {
    shell.answer('lock_folder', LOCKED);
    await mount(app_state([expired(1)]));
    await settle(5000);
    expect(shell.calls_of('lock_folder')).toEqual([]);
  });

  it('starts no relock while one of its own is in flight', async () => {
    shell.hold('lock_folder');
    const root = await on_dashboard(app_state([expired(1), expired(2)]));
    await settle(1000);
    expect(root.relockingIds.value).toEqual(new Set([1]));
    await settle(3000);
    expect(shell.calls_of('lock_folder')).toEqual([{ folderId: 1 }]);
    shell.pending('lock_folder')[0]!.resolve(LOCKED);
    await settle();
    expect(shell.calls_of('lock_folder')).toEqual([{ folderId: 1 }, { folderId: 2 }]);
    shell.pending('lock_folder')[0]!.resolve(LOCKED);
    await settle();
    expect(root.relockingIds.value.size).toBe(0);
    expect(root.autoRelockError.value).toBeNull();
  });

  it('a failure shows in the banner and is retried with a growing wait', async () => {
    const busy = 'IO error: Another ZUL operation is already running. Current holder: lock folder 9.';
    shell.fail('lock_folder', busy);
    const root = await on_dashboard(app_state([expired(1, { display_name: 'Tax <2024>' })]));
    const attempts: number[] = [];
    for (let s = 1; s <= 16; s++) {
      await settle(1000);
      attempts.push(shell.calls_of('lock_folder').length);
    }
    // The banner shows what runs in plain words: no process, time or folder id.
    expect(root.autoRelockError.value).toBe(
      'Auto-relock of "Tax <2024>" failed: IO error: Another ZUL operation is already running. ZUL is locking a folder; try again when it has finished.',
    );
    // First attempt within the second after expiry; then 2 s, 4 s and 8 s between attempts.
    expect(attempts).toEqual([1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4]);
  });

  it.each([
    ["IO error: Cannot lock folder 1 — status is 'locked', expected 'unlocked'", null],
    ["IO error: Cannot lock folder 1 — status is 'locking', expected 'unlocked'", null],
    [
      "IO error: Cannot lock folder 1 — status is 'unlocking', expected 'unlocked'",
      `Auto-relock of "Folder 1" failed: IO error: Cannot lock folder 1 — status is 'unlocking', expected 'unlocked'`,
    ],
  ])('the refusal %j leaves the banner %j', async (refusal, banner) => {
    const root = await on_dashboard(app_state([expired(1)]));
    act(() => {
      root.autoRelockError.value = 'an older failure';
    });
    shell.fail('lock_folder', refusal);
    await settle(1000);
    expect(root.autoRelockError.value).toBe(banner);
  });
});

describe('the status bar', () => {
  const summary = () => screen.getByTestId('status-bar').textContent;

  it('counts down by the minute and shows the count alone once the run-out has passed', async () => {
    shell.hold('lock_folder');
    await on_dashboard(
      app_state([
        folder({ id: 1, status: 'unlocked', session_expires_at: NOW_S + 121 }),
        folder({ id: 2, status: 'unlocked', session_expires_at: NOW_S + 3600 }),
        folder({ id: 3, status: 'partial_failure', session_expires_at: NOW_S + 10 }),
      ]),
    );
    expect(summary()).toBe('2 unlocked — next relock in 3m');
    await settle(60000);
    expect(summary()).toBe('2 unlocked — next relock in 2m');
    await settle(60000);
    expect(summary()).toBe('2 unlocked — next relock in 1m');
    await settle(60000);
    expect(summary()).toBe('2 unlocked');
  });

  it('is empty without a candidate and absent on the lock screen', async () => {
    const root = await mount(app_state([folder({ id: 1, status: 'locked' })]));
    expect(screen.queryByTestId('status-bar')).toBeNull();
    act(() => root.onAuthenticated());
    await settle();
    expect(summary()).toBe('');
  });
});

describe('the callbacks', () => {
  it.each([
    ['onComplete', 'onboarding', (r: RootState) => r.onComplete(), 'auth', 1],
    ['onAuthenticated', 'auth', (r: RootState) => r.onAuthenticated(), 'dashboard', 1],
    ['openSettings', 'dashboard', (r: RootState) => r.openSettings(), 'settings', 0],
    ['onClose of settings', 'settings', (r: RootState) => r.closeSettings(), 'dashboard', 0],
  ] as const)('%s: %s → %s with %i loads', async (_name, from, callback, to, loads) => {
    const root = await mount(app_state([], from !== 'onboarding'));
    act(() => {
      root.view.value = from;
    });
    shell.answer('get_app_state', app_state());
    const before = shell.calls_of('get_app_state').length;
    act(() => callback(root));
    await settle();
    expect(root.view.value).toBe(to);
    expect(shell.calls_of('get_app_state').length - before).toBe(loads);
  });

  it('the exit-scan choices send proceed_exit with and without locking', async () => {
    const root = await mount(app_state());
    shell.answer('proceed_exit', null);
    act(() => root.lockAndQuit());
    act(() => root.quitWithoutLocking());
    await settle();
    expect(shell.calls_of('proceed_exit')).toEqual([{ lockBeforeExit: true }, { lockBeforeExit: false }]);
  });

  it('a second quit request while the dialog is open checks again and replaces what it shows', async () => {
    const root = await mount(app_state());
    shell.answer('check_open_files', []).answer('get_unlocked_folder_count', 1);
    shell.emit('close-requested', null);
    await settle();
    shell.answer('get_unlocked_folder_count', 3);
    shell.emit('close-requested', null);
    await settle();
    expect(root.exitScan.value).toEqual({ unlockedCount: 3, openFiles: [] });
    expect(document.querySelectorAll('[data-dialog="exit-scan"]')).toHaveLength(1);
  });

  it('the dialogs lie in the order close warning, exit scan, uninstall', async () => {
    const root = await mount(app_state());
    shell.answer('check_open_files', []).answer('get_unlocked_folder_count', 1);
    act(() => root.requestUninstall());
    shell.emit('close-requested', null);
    shell.emit('window-close-warning', null);
    await settle();
    expect([...document.querySelectorAll('[data-dialog]')].map((d) => d.getAttribute('data-dialog'))).toEqual([
      'close-warning',
      'exit-scan',
      'uninstall',
    ]);
    act(() => root.cancelUninstall());
    expect(document.querySelector('[data-dialog="uninstall"]')).toBeNull();
  });
});

describe('after the uninstall removed the data', () => {
  it('"Later" leads to the first-run screen and nothing loads, checks or stores anything any more', async () => {
    const root = await on_dashboard(app_state());
    shell.answer('uninstall_zul', { failed_folders: [], app_removal_scheduled: false, app_removal_path: null });
    shell.answer('quit_now', null);
    act(() => root.openSettings());
    act(() => root.requestUninstall());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Prepare' }));
    await settle(1000);
    const loads = shell.calls_of('get_app_state').length;
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    await settle();
    expect(root.view.value).toBe('onboarding');
    expect(document.querySelector('[data-screen="onboarding"]')).not.toBeNull();
    // Every way a load could start: a reload, a background relock, the tray's Quit.
    await act(() => root.onRefresh());
    shell.emit('folder-relocked', null);
    shell.emit('close-requested', null);
    await settle(3000);
    expect(shell.calls_of('get_app_state').length).toBe(loads);
    expect(shell.calls_of('check_open_files')).toEqual([]);
    expect(shell.calls_of('get_unlocked_folder_count')).toEqual([]);
    expect(shell.calls_of('quit_now')).toHaveLength(1);
  });

  it('an uninstall that stopped leaves the program as it was', async () => {
    const root = await on_dashboard(app_state());
    shell.answer('uninstall_zul', { failed_folders: [{ original_path: '/a', reason: 'busy' }], app_removal_scheduled: false, app_removal_path: null });
    act(() => root.requestUninstall());
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Prepare' }));
    await settle(1000);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await settle();
    expect(root.view.value).toBe('dashboard');
    const loads = shell.calls_of('get_app_state').length;
    await act(() => root.onRefresh());
    expect(shell.calls_of('get_app_state').length).toBe(loads + 1);
  });
});

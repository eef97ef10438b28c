import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { AppRoot, make_root } from '../../src/app/AppRoot';
import type { RootState } from '../../src/app/root_state';
import { row_subline } from '../../src/screens/dashboard/FolderSidebar';
import type { AppStateView, FailureRecord, FolderOpResult, FolderView } from '../../src/shell/commands';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';
import { ADD_LOCK_FAILED_MS } from '../../src/screens/dashboard/banner_state';
import { FIRST_LOCK_RETRY_MS, FIRST_LOCK_WAIT_MS } from '../../src/screens/dashboard/lock_flows';
import { app_state, clean_up_after_each, folder, settle } from './fixtures';

// The test files share one module graph, so the doubles need a graph of their own: a fresh one before this
// file's imports (a root loaded by an earlier file holds the real dialogs), and another after it, so that no
// later file gets a root that holds the doubles.
vi.hoisted(() => vi.resetModules());
vi.mock('../../src/dialogs/UnlockDialog', () => import('./dialog_doubles'));
vi.mock('../../src/dialogs/ExitScanDialog', () => import('./dialog_doubles'));
afterAll(() => {
  vi.doUnmock('../../src/dialogs/UnlockDialog');
  vi.doUnmock('../../src/dialogs/ExitScanDialog');
  vi.resetModules();
});

const NOW = 1_800_000_000_000;
const NOW_S = NOW / 1000;
const BUSY = 'Another ZUL operation is already running. Current holder: lock folder 9 by pid 77 since 2027-01-15T08:00:00.123456789+00:00.';
/** BUSY as the banner shows it: no process, time or folder id. */
const BUSY_SHOWN = 'Another ZUL operation is already running. ZUL is locking a folder; try again when it has finished.';
const result = (status: FolderView['status']): FolderOpResult => ({ status, failures: [], files_processed: 0, files_total: 0 });

let shell: FakeShell;
/** What get_app_state answers; tests replace it as the back end would change. */
let backend: AppStateView;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  shell = install_fake_shell();
  shell.answer('get_data_dir', '/home/u/.local/share/ZUL');
  shell.answer('is_startup_recovery_done', false);
  // Each answer is a fresh object, as the real transports parse every answer anew.
  shell.on('get_app_state', () => structuredClone(backend));
  shell.answer('describe_folder_failures', []);
  shell.answer('check_folder_open_files', []);
  shell.answer('check_open_files', []);
});

clean_up_after_each();

async function on_dashboard(folders: FolderView[], settings?: Partial<AppStateView['settings']>): Promise<RootState> {
  backend = app_state(folders);
  backend.settings = { ...backend.settings, ...settings };
  const root = make_root();
  render(<AppRoot root={root} />);
  await settle();
  act(() => root.onAuthenticated());
  await settle();
  return root;
}

async function click(el: Element | null): Promise<void> {
  if (!el) throw new Error('nothing to click');
  fireEvent.click(el);
  await settle();
}

const button = (name: string) => screen.getByRole('button', { name });
const add_button = () => document.querySelector('.dash-sidebar-footer button:last-child');
const in_warning = (name: string) => within(screen.getByTestId('exit-scan-dialog')).getByRole('button', { name });
const row = (id: number) => document.querySelector(`.dash-row[data-folder-id="${id}"]`);
const subline = (id: number) => row(id)?.querySelector('.dash-row-subline')?.textContent ?? null;
const card = () => screen.queryByTestId('folder-card');
const card_id = () => Number(card()?.getAttribute('data-folder-id'));
const actions = () => [...(card()?.querySelectorAll('.dash-actions button') ?? [])].map((b) => b.textContent);
const banner = () => screen.queryByTestId('banner');
const card_row = (label: string) =>
  [...document.querySelectorAll('.dash-card-row')].find((r) => r.firstElementChild?.textContent === label)?.lastElementChild
    ?.textContent ?? null;
const footer = () => [...document.querySelectorAll('.dash-sidebar-footer button')].map((b) => b.textContent);
const progress_text = () => screen.queryByTestId('folder-progress')?.textContent ?? null;

describe('the focus after an action', () => {
  const focused_in = () => {
    const el = document.activeElement as HTMLElement | null;
    return [el?.textContent ?? null, el?.closest('[data-folder-id]')?.getAttribute('data-folder-id') ?? null];
  };

  it('the dashboard starts on the selected folder’s main button, or on "Add Folder" with none', async () => {
    await on_dashboard([folder({ id: 1 }), folder({ id: 2 })]);
    expect(focused_in()).toEqual(['Unlock', '1']);
    act(() => (document.activeElement as HTMLElement).blur());
    shell.emit('tray-lock-all', null);
    await settle();
    expect(focused_in()).toEqual(['Unlock', '1']);
  });

  it('an empty list focuses the first-folder state’s "Add Folder"', async () => {
    await on_dashboard([]);
    expect(document.activeElement?.closest('[data-testid="empty-first-folder"]')).not.toBeNull();
  });

  it('a removed folder hands the focus to the next folder’s main button', async () => {
    shell.on('remove_folder', () => {
      backend = app_state([folder({ id: 2 })]);
      return null;
    });
    await on_dashboard([folder({ id: 1, status: 'unlocked' }), folder({ id: 2 })]);
    await click(button('Remove Folder'));
    await click(button('Click again to confirm removal'));
    expect(focused_in()).toEqual(['Unlock', '2']);
  });

  it('an added folder that is being locked takes the focus from "Add Folder" to its row, not to its remove button', async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 1 }), folder({ id: 7, display_name: 'Docs', status: 'unlocked' })]);
      return 7;
    });
    shell.hold('lock_folder');
    await on_dashboard([folder({ id: 1 })]);
    // Pressed from the keyboard, the button holds the focus when the flow begins.
    (add_button() as HTMLButtonElement).focus();
    await click(add_button());
    expect(document.activeElement).toBe(row(7));
  });
});

describe('the sidebar and the empty states', () => {
  it('an empty list: "No folders yet", only "Add Folder", no name in the header, the first-folder state', async () => {
    await on_dashboard([]);
    expect(screen.getByText('No folders yet')).toBeTruthy();
    expect(footer()).toEqual(['Add Folder']);
    expect(document.querySelector('.dash-header-name')?.textContent).toBe('');
    expect(screen.getByText('Add your first folder')).toBeTruthy();
    expect(
      screen.getByText('Pick any folder on your computer. When it is locked, ZUL conceals its contents and hides it from view.'),
    ).toBeTruthy();
    expect(screen.getByTestId('empty-first-folder').querySelector('button')?.textContent).toBe('Add Folder');
  });

  it('offers "Unlock All" while every folder is locked and "Lock All" once one is unlocked', async () => {
    await on_dashboard([folder({ id: 1 }), folder({ id: 2, status: 'partial_failure' })]);
    expect(footer()).toEqual(['Unlock All', 'Add Folder']);
    backend = app_state([folder({ id: 1 }), folder({ id: 2, status: 'unlocked' })]);
    shell.emit('tray-lock-all', null);
    await settle();
    expect(footer()).toEqual(['Lock All', 'Add Folder']);
  });

  it('rows show the name, the attention sign and the status word of the mark; the list order is kept', async () => {
    await on_dashboard([
      folder({ id: 3, display_name: 'Taxes', status: 'partial_failure', partial_target: 'locked' }),
      folder({ id: 1, display_name: 'Photos' }),
      folder({ id: 2, display_name: 'Broken', status: 'recovery_required' }),
    ]);
    const rows = [...document.querySelectorAll('.dash-row')];
    expect(rows.map((r) => r.querySelector('.dash-row-name')?.textContent)).toEqual(['Taxes⚠', 'Photos', 'Broken⚠']);
    expect(rows.map((r) => r.querySelector('[role="img"]')?.getAttribute('aria-label'))).toEqual([
      'Locked',
      'Locked',
      'Recovery Needed',
    ]);
    expect(rows.map((r) => r.querySelector('.status-mark')?.classList.contains('status-mark-round'))).toEqual([
      true,
      true,
      false,
    ]);
  });

  describe('the second line of a row: the first that applies', () => {
    const session = NOW_S + 90;
    const counted = { current: 2, total: 5, indeterminate: false };
    it.each([
      ['offline beats the session', folder({ id: 1, status: 'unlocked', session_expires_at: session, volume_offline: true }), false, counted, 'Volume offline'],
      ['the session countdown beats progress', folder({ id: 1, status: 'unlocked', session_expires_at: session }), false, counted, '1m 30s'],
      ['relocking', folder({ id: 1, status: 'unlocked', session_expires_at: session }), true, undefined, 'Relocking…'],
      ['a past session', folder({ id: 1, status: 'unlocked', session_expires_at: NOW_S - 1 }), false, undefined, 'Expired'],
      ['progress without a session', folder({ id: 1, status: 'unlocked' }), false, counted, '2 / 5'],
      ['an indeterminate entry without a label', folder({ id: 1 }), false, { current: 0, total: 0, indeterminate: true }, 'Working…'],
      ['a session on a locked folder is not shown', folder({ id: 1, session_expires_at: session }), false, undefined, null],
      ['nothing applies', folder({ id: 1 }), false, undefined, null],
    ])('%s', (_name, f, relocking, progress, text) => {
      expect(row_subline(f, relocking, progress, NOW)).toBe(text);
    });
  });

  it('dims the row text of an offline folder', async () => {
    await on_dashboard([folder({ id: 1, volume_offline: true })]);
    expect(row(1)?.querySelector('.dash-row-text')?.classList.contains('dash-row-offline')).toBe(true);
    expect(subline(1)).toBe('Volume offline');
  });
});

describe('the selection', () => {
  it('selects the first folder, follows clicks and names the selection in the header', async () => {
    await on_dashboard([folder({ id: 5, display_name: 'Five' }), folder({ id: 6, display_name: 'Six' })]);
    expect(card_id()).toBe(5);
    expect(row(5)?.getAttribute('aria-current')).toBe('true');
    await click(row(6));
    expect(card_id()).toBe(6);
    expect(document.querySelector('.dash-header-name')?.textContent).toBe('Six');
  });

  it('a selected folder that leaves the list leaves the no-selection state', async () => {
    await on_dashboard([folder({ id: 1 }), folder({ id: 2 })]);
    await click(row(2));
    backend = app_state([folder({ id: 1 })]);
    shell.emit('folder-stats-updated', 1);
    await settle();
    expect(card()).toBeNull();
    expect(screen.getByText('No folder selected')).toBeTruthy();
    expect(screen.getByText('Select a folder from the sidebar')).toBeTruthy();
  });

  it('starts afresh each time the dashboard is shown: the listeners exist only while it is', async () => {
    const root = await on_dashboard([folder({ id: 1 }), folder({ id: 2 })]);
    await click(row(2));
    for (const e of ['lock-progress', 'folder-stats-updated', 'tray-lock-all', 'folder-healed'] as const) {
      expect(shell.listener_count(e)).toBe(1);
    }
    act(() => root.openSettings());
    await settle();
    for (const e of ['lock-progress', 'folder-stats-updated', 'tray-lock-all', 'folder-healed'] as const) {
      expect(shell.listener_count(e)).toBe(0);
    }
    act(() => root.closeSettings());
    await settle();
    expect(card_id()).toBe(1);
  });

  it('a flow still waiting when the dashboard goes finishes, and shows nothing on the next dashboard', async () => {
    shell.hold('lock_folder');
    const root = await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(button('Lock Now'));
    expect(progress_text()).toBe('Starting lock…');
    act(() => root.openSettings());
    await settle();
    shell.pending('lock_folder')[0]!.reject('IO error: late');
    await settle(7000);
    act(() => root.closeSettings());
    await settle();
    expect(banner()).toBeNull();
    expect(progress_text()).toBeNull();
    expect(actions()).toEqual(['Lock Now', 'Remove Folder']);
  });
});

describe('the card', () => {
  it.each([
    ['locked', folder({ id: 1 }), ['Unlock', 'Unlock & Remove from ZUL']],
    ['unlocked', folder({ id: 1, status: 'unlocked' }), ['Lock Now', 'Remove Folder']],
    ['partial, pointing to locked', folder({ id: 1, status: 'partial_failure', partial_target: 'locked' }), ['Retry failures', 'Unlock Now']],
    ['partial, pointing to unlocked', folder({ id: 1, status: 'partial_failure', partial_target: 'unlocked' }), ['Retry failures', 'Lock Now']],
    ['partial, ambiguous', folder({ id: 1, status: 'partial_failure', partial_target: 'ambiguous' }), ['Retry failures']],
    ['partial, not found', folder({ id: 1, status: 'partial_failure', partial_target: 'not_found' }), ['Retry', 'Remove from ZUL']],
    ['recovery required', folder({ id: 1, status: 'recovery_required' }), ['Retry failures']],
    ['locking', folder({ id: 1, status: 'locking' }), []],
    ['unlocking', folder({ id: 1, status: 'unlocking' }), []],
    ['offline, even unlocked', folder({ id: 1, status: 'unlocked', session_expires_at: NOW_S + 60, volume_offline: true }), ['Retry', 'Remove from ZUL']],
  ])('actions of a %s folder', async (_name, f, expected) => {
    await on_dashboard([f]);
    expect(actions()).toEqual(expected);
  });

  it('an unlocked folder: path with the reveal button and the session, no contents', async () => {
    await on_dashboard([folder({ id: 1, status: 'unlocked', path: '/home/u/Docs', session_expires_at: NOW_S + 7200 })]);
    expect(card_row('Path')).toBe('/home/u/Docs');
    expect(screen.getByRole('button', { name: 'Show in file manager' })).toBeTruthy();
    expect(card_row('Session')).toBe('2h 0m remaining');
    expect(card_row('Contents')).toBeNull();
    await settle(1000);
    expect(card_row('Session')).toBe('1h 59m remaining');
    expect(subline(1)).toBe('1h 59m');
  });

  it('an offline folder: the pill and its Retry, no reveal button', async () => {
    await on_dashboard([folder({ id: 1, status: 'unlocked', volume_offline: true })]);
    expect(card()?.querySelector('.dash-pill')?.textContent).toBe('Volume offline');
    expect(card()?.querySelector('.dash-pill-button')?.textContent).toBe('Retry');
    expect(screen.queryByRole('button', { name: 'Show in file manager' })).toBeNull();
    expect(screen.getByText("This folder's volume isn't currently available. Reconnect the drive or network share, then retry.")).toBeTruthy();
  });

  it.each([
    [null, null, null, 'counting…', '—'],
    [12, 1, 20480, '12 files, 1 folder', '20 KB'],
    [1, 0, 1, '1 file', '1.0 B'],
  ])('contents %s files, %s folders, %s bytes', async (files, dirs, bytes, contents, size) => {
    await on_dashboard([folder({ id: 1, locked_file_count: files, locked_dir_count: dirs, locked_total_bytes: bytes })]);
    expect(card_row('Contents')).toBe(contents);
    expect(card_row('Size')).toBe(size);
    expect(card_row('Session')).toBeNull();
  });

  it.each([
    [1, '1 file failed'],
    [3, '3 files failed'],
  ])('%s failures are counted in the status line', async (n, text) => {
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'locked', failure_count: n })]);
    expect(card()?.querySelector('.dash-failed-count')?.textContent).toBe(text);
  });

  it('a session in the past reads "Expired", and "Relocking…" while the root relocks it', async () => {
    shell.hold('lock_folder');
    await on_dashboard([folder({ id: 1, status: 'unlocked', session_expires_at: NOW_S - 5 })]);
    expect(card_row('Session')).toBe('Expired');
    expect(subline(1)).toBe('Expired');
    await settle(1000);
    expect(card_row('Session')).toBe('Relocking…');
    expect(subline(1)).toBe('Relocking…');
  });
});

describe('the failure details', () => {
  const failures: FailureRecord[] = [
    { path: '/home/u/Docs/a.txt', reason: 'Permission denied', operation: 'lock', phase: 'flip_headers' },
    { path: '/home/u/Docs/b', reason: 'Busy', operation: 'retry', phase: 'NameUndecodable' },
  ];

  it('lists the failures behind "Details" and closes them with "Close"', async () => {
    shell.answer('describe_folder_failures', failures);
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'locked', failure_count: 7 })]);
    expect(shell.calls_of('describe_folder_failures')).toContainEqual({ folderId: 1 });
    expect(screen.getByText('2 files inside are still readable')).toBeTruthy();
    await click(button('Details'));
    const entries = [...document.querySelectorAll('.dash-failure')];
    expect(entries.map((e) => e.textContent)).toEqual([
      'LOCK · while encoding file contents/home/u/Docs/a.txtPermission denied',
      'RETRY · while NameUndecodable/home/u/Docs/bBusy',
    ]);
    expect(entries[0]?.querySelector('.dash-failure-op')?.classList.contains('dash-failure-op-lock')).toBe(true);
    await click(button('Close'));
    expect(document.querySelector('.dash-failure')).toBeNull();
  });

  it('each operation the back end sends draws in its own colour: the directory passes as their operation', async () => {
    const ops = ['lock', 'LOCK', 'unlock', 'UNLOCK', 'retry'] as const;
    shell.answer(
      'describe_folder_failures',
      ops.map((operation) => ({ path: `/home/u/Docs/${operation}`, reason: 'Busy', operation, phase: 'rename_dirs' })),
    );
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'locked', failure_count: 5 })]);
    await click(button('Details'));
    const drawn = [...document.querySelectorAll('.dash-failure-op')].map((e) => [
      e.textContent,
      e.classList.contains('dash-failure-op-lock') ? 'lock colour' : 'other colour',
    ]);
    expect(drawn).toEqual([
      ['LOCK', 'lock colour'],
      ['LOCK', 'lock colour'],
      ['UNLOCK', 'other colour'],
      ['UNLOCK', 'other colour'],
      ['RETRY', 'other colour'],
    ]);
  });

  it('a failed look shows the count of the folder and no "Details"', async () => {
    shell.fail('describe_folder_failures', 'No PIN set');
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'unlocked', failure_count: 1 })]);
    expect(screen.getByText("1 file couldn't be restored")).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Details' })).toBeNull();
    expect(banner()).toBeNull();
  });

  it('an ambiguous partial failure with nothing recorded', async () => {
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'ambiguous', failure_count: 0 })]);
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Partial');
    expect(card()?.querySelector('.status-mark')?.className).toContain('dot-yellow');
    expect(row(1)?.querySelector('.status-mark')?.classList.contains('status-mark-square')).toBe(true);
    expect(screen.getByText('Some files need attention — retry to see details')).toBeTruthy();
    expect(actions()).toEqual(['Retry failures']);
  });

  it('stays open from one partial folder to the next and closes on another status', async () => {
    shell.answer('describe_folder_failures', failures);
    await on_dashboard([
      folder({ id: 1, status: 'partial_failure', partial_target: 'locked' }),
      folder({ id: 2, status: 'partial_failure', partial_target: 'unlocked' }),
      folder({ id: 3 }),
    ]);
    await click(button('Details'));
    await click(row(2));
    expect(document.querySelectorAll('.dash-failure')).toHaveLength(2);
    await click(row(3));
    await click(row(1));
    expect(screen.getByRole('button', { name: 'Details' })).toBeTruthy();
    expect(document.querySelector('.dash-failure')).toBeNull();
  });

  it("an answer for an earlier selection never shows on a later one", async () => {
    await on_dashboard([folder({ id: 1 }), folder({ id: 2, status: 'partial_failure', partial_target: 'locked' }), folder({ id: 3, status: 'partial_failure', partial_target: 'locked' })]);
    shell.hold('describe_folder_failures');
    await click(row(2));
    await click(row(3));
    const [for2, for3] = shell.pending('describe_folder_failures');
    for3!.resolve([failures[1]]);
    await settle();
    for2!.resolve(failures);
    await settle();
    await click(button('Details'));
    expect(document.querySelectorAll('.dash-failure')).toHaveLength(1);
  });
});

describe('the progress events', () => {
  it('fill the row and the card, and "finished" removes the entry and reloads', async () => {
    await on_dashboard([folder({ id: 1, status: 'unlocked' }), folder({ id: 2 })]);
    shell.emit('lock-progress', { folder_id: 1, stage: 'started', total: 4 });
    await settle();
    expect(subline(1)).toBe('0 / 4');
    expect(progress_text()).toBe('0 / 4 files');
    shell.emit('lock-progress', { folder_id: 1, stage: 'processing', index: 3, total: 4 });
    await settle();
    expect(progress_text()).toBe('3 / 4 files');
    expect((document.querySelector('.dash-progress-bar') as HTMLElement).style.width).toBe('75%');
    expect(actions()).toEqual(['Locking…', 'Remove Folder']);
    expect((card()?.querySelector('.dash-actions button') as HTMLButtonElement).disabled).toBe(true);
    shell.emit('lock-progress', { folder_id: 1, stage: 'renaming_folders' });
    await settle();
    expect(progress_text()).toBe('Renaming folders…');
    expect(document.querySelector('.dash-progress-bar')?.classList.contains('animate-pulse')).toBe(true);
    const loads = shell.calls_of('get_app_state').length;
    shell.emit('lock-progress', { folder_id: 1, stage: 'finished' });
    await settle();
    expect(progress_text()).toBeNull();
    expect(subline(1)).toBeNull();
    expect(shell.calls_of('get_app_state').length).toBe(loads + 1);
  });

  it('an event without a numeric folder id is written to the console and ignored', async () => {
    await on_dashboard([folder({ id: 1 })]);
    shell.emit('lock-progress', { folder_id: '1', stage: 'started', total: 3 } as never);
    await settle();
    expect(console.warn).toHaveBeenCalledWith('[ZUL] lock-progress: missing folder_id', expect.anything());
    expect(progress_text()).toBeNull();
  });

  it('"folder-stats-updated" and "tray-lock-all" reload the state', async () => {
    await on_dashboard([folder({ id: 1 })]);
    const loads = shell.calls_of('get_app_state').length;
    shell.emit('folder-stats-updated', 1);
    shell.emit('tray-lock-all', null);
    await settle();
    expect(shell.calls_of('get_app_state').length).toBe(loads + 2);
  });
});

describe('the recovery toast', () => {
  const toast = () => document.querySelector('.dash-toast')?.textContent ?? null;

  it('shows the last name of a burst and goes 3 s after the last heal', async () => {
    await on_dashboard([folder({ id: 1 })]);
    shell.emit('folder-healed', 'Photos');
    await settle();
    expect(toast()).toBe('✓Recovered Photos');
    expect(document.querySelector('.dash-toast')?.getAttribute('role')).toBe('status');
    await settle(2000);
    shell.emit('folder-healed', 'Taxes');
    await settle(2999);
    expect(toast()).toBe('✓Recovered Taxes');
    await settle(1);
    expect(toast()).toBeNull();
  });

  it('a payload that is not a text reads "Folder"', async () => {
    await on_dashboard([folder({ id: 1 })]);
    shell.emit('folder-healed', { id: 3 } as never);
    await settle();
    expect(toast()).toBe('✓Recovered Folder');
  });
});

describe('the banners', () => {
  it.each([
    ['a bare busy refusal is blue information', BUSY, BUSY_SHOWN, 'status', 'banner-info'],
    ['the same behind "IO error: " is a red error', `IO error: ${BUSY}`, `IO error: ${BUSY_SHOWN}`, 'alert', 'dash-banner-error'],
  ])('%s', async (_name, text, shown, role, cls) => {
    shell.fail('lock_all', text);
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(button('Lock All'));
    expect(banner()?.textContent).toBe(shown);
    expect(banner()?.getAttribute('role')).toBe(role);
    expect(banner()?.classList.contains(cls)).toBe(true);
    expect(banner()?.querySelector('svg') !== null).toBe(role === 'status');
  });

  it('the auto-relock banner shows the error and "×" clears it', async () => {
    const root = await on_dashboard([folder({ id: 1 })]);
    act(() => {
      root.autoRelockError.value = 'Auto-relock of "Docs" failed: IO error: disk';
    });
    expect(screen.getByTestId('auto-relock-banner').textContent).toBe('Auto-relock of "Docs" failed: IO error: disk×');
    await click(button('Dismiss'));
    expect(root.autoRelockError.value).toBeNull();
    expect(screen.queryByTestId('auto-relock-banner')).toBeNull();
  });

  it("a text about one folder goes when another is selected; one about no folder stays", async () => {
    shell.fail('lock_folder', 'IO error: Permission denied');
    shell.fail('lock_all', 'Lock all: 1 folder could not be locked');
    await on_dashboard([folder({ id: 1, status: 'unlocked' }), folder({ id: 2, status: 'unlocked' })]);
    await click(button('Lock Now'));
    expect(banner()?.textContent).toBe('IO error: Permission denied');
    await click(row(2));
    expect(banner()).toBeNull();
    await click(button('Lock All'));
    await click(row(1));
    expect(banner()?.textContent).toBe('Lock all: 1 folder could not be locked');
  });

  it("a clearing timer clears only its own text, not a newer one from another flow", async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.fail('add_folder', 'UNIQUE constraint failed: folders.path');
    shell.fail('check_folder_open_files', 'UNIQUE constraint failed: folders.path');
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(add_button());
    expect(banner()?.textContent).toBe('UNIQUE constraint failed: folders.path');
    await settle(3000);
    // "Lock Now" fails with the same words, untimed: the add flow's timer must leave it.
    await click(button('Lock Now'));
    expect(banner()?.textContent).toBe('UNIQUE constraint failed: folders.path');
    await settle(5000);
    expect(banner()?.textContent).toBe('UNIQUE constraint failed: folders.path');
  });
});

describe('adding a folder', () => {
  it('a cancelled picker changes nothing and shows nothing', async () => {
    await on_dashboard([]);
    await click(add_button());
    expect(shell.calls_of('dialog:open')).toEqual([{ directory: true, multiple: false }]);
    expect(shell.calls_of('add_folder')).toEqual([]);
    expect(banner()).toBeNull();
  });

  it('adds, selects, shows "Starting lock…", checks for open files, then counts and locks', async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 1 }), folder({ id: 7, display_name: 'Docs', status: 'unlocked' })]);
      return 7;
    });
    shell.hold('lock_folder');
    await on_dashboard([folder({ id: 1 })]);
    await click(add_button());
    expect(shell.calls_of('add_folder')).toEqual([{ path: '/home/u/Docs' }]);
    expect(shell.calls_of('window:set_focus')).toHaveLength(1);
    expect(card_id()).toBe(7);
    expect(subline(7)).toBe('Starting lock…');
    expect(progress_text()).toBe('Starting lock…');
    expect(shell.calls_of('check_folder_open_files')).toEqual([{ folderId: 7 }]);
    expect(shell.calls_of('lock_folder')).toEqual([{ folderId: 7 }]);
    shell.emit('lock-progress', { folder_id: 7, stage: 'started', total: 3 });
    shell.emit('lock-progress', { folder_id: 7, stage: 'processing', index: 2, total: 3 });
    await settle();
    expect(progress_text()).toBe('2 / 3 files');
    backend = app_state([folder({ id: 1 }), folder({ id: 7, display_name: 'Docs' })]);
    shell.pending('lock_folder')[0]!.resolve(result('locked'));
    await settle();
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Locked');
  });

  it('with files open: the warning; "Go Back" leaves it added, selected and unlocked, with no entry and no banner', async () => {
    const open = [{ path: '/home/u/Docs', process: 'gedit' }];
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 7, status: 'unlocked' })]);
      return 7;
    });
    shell.answer('check_folder_open_files', open);
    await on_dashboard([]);
    await click(add_button());
    const dialog = screen.getByTestId('exit-scan-dialog');
    expect(JSON.parse(dialog.getAttribute('data-open-files')!)).toEqual(open);
    expect(dialog.getAttribute('data-unlocked')).toBe('0');
    expect(dialog.getAttribute('data-scan-error')).toBe('');
    await click(button('Go Back'));
    expect(screen.queryByTestId('exit-scan-dialog')).toBeNull();
    expect(shell.calls_of('lock_folder')).toEqual([]);
    expect(progress_text()).toBeNull();
    expect(card_id()).toBe(7);
    expect(banner()).toBeNull();
  });

  it('with files open, "Lock Now" closes the warning and locks', async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 7, status: 'unlocked' })]);
      return 7;
    });
    shell.answer('check_folder_open_files', [{ path: '/home/u/Docs', process: 'gedit' }]);
    shell.hold('lock_folder');
    await on_dashboard([]);
    await click(add_button());
    await click(in_warning('Lock Now'));
    expect(screen.queryByTestId('exit-scan-dialog')).toBeNull();
    expect(shell.calls_of('lock_folder')).toEqual([{ folderId: 7 }]);
    expect(progress_text()).toBe('Starting lock…');
  });

  it.each([
    ['the picker', 'dialog:open', 'Operation dialog:open is not allowed for this window'],
    ['add_folder', 'add_folder', 'Cannot lock your home directory'],
  ] as const)('a refusal of %s shows for 4 s and leaves no entry', async (_name, cmd, text) => {
    shell.answer('dialog:open', '/home/u');
    shell.fail(cmd, text);
    await on_dashboard([folder({ id: 1 })]);
    await click(add_button());
    expect(banner()?.textContent).toBe(text);
    expect(banner()?.getAttribute('role')).toBe('alert');
    expect(progress_text()).toBeNull();
    expect(shell.calls_of('lock_folder')).toEqual([]);
    await settle(3999);
    expect(banner()).not.toBeNull();
    await settle(1);
    expect(banner()).toBeNull();
  });

  // While another operation holds the lock (a lock of another folder, the background relock), the first
  // lock of the folder just added waits for it, saying so, instead of leaving the folder unlocked.
  it('a first lock refused as busy waits, says what for in plain words, and locks once the lock is free', async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 1 }), folder({ id: 7, status: 'unlocked' })]);
      return 7;
    });
    let refusals = 3;
    shell.on('lock_folder', () => {
      if (refusals-- > 0) throw `IO error: ${BUSY}`;
      backend = app_state([folder({ id: 1 }), folder({ id: 7, status: 'locked' })]);
      return result('locked');
    });
    await on_dashboard([folder({ id: 1 })]);
    await click(add_button());
    expect(banner()?.textContent).toBe(
      'Another ZUL operation is already running. “Docs” is locked as soon as ZUL has finished locking a folder…',
    );
    expect(banner()?.getAttribute('role')).toBe('status');
    expect(progress_text()).toBe('Starting lock…');
    expect(shell.calls_of('lock_folder')).toEqual([{ folderId: 7 }]);
    await settle(FIRST_LOCK_RETRY_MS);
    await settle(FIRST_LOCK_RETRY_MS);
    expect(shell.calls_of('lock_folder').length).toBe(3);
    await settle(FIRST_LOCK_RETRY_MS);
    expect(shell.calls_of('lock_folder').length).toBe(4);
    expect(banner()).toBeNull();
    expect(card_id()).toBe(7);
  });

  it('a first lock that waited its whole time says so in red, with no process, time or id, and reloads', async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 1 }), folder({ id: 7, status: 'unlocked' })]);
      return 7;
    });
    shell.fail('lock_folder', `IO error: ${BUSY}`);
    await on_dashboard([folder({ id: 1 })]);
    const loads = shell.calls_of('get_app_state').length;
    await click(add_button());
    await settle(FIRST_LOCK_WAIT_MS);
    const text = banner()?.textContent ?? '';
    expect(text).toBe(
      'Folder added but lock failed: IO error: Another ZUL operation is already running. ZUL is locking a folder; try again when it has finished.',
    );
    expect(text).not.toMatch(/pid|77|2027|folder 9/);
    expect(banner()?.getAttribute('role')).toBe('alert');
    expect(progress_text()).toBeNull();
    expect(card_id()).toBe(7);
    expect(shell.calls_of('get_app_state').length).toBe(loads + 2);
    await settle(ADD_LOCK_FAILED_MS);
    expect(banner()).toBeNull();
  });

  it('a first lock that finds the folder already locked (the relock loop got there first) is no failure', async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 7, status: 'locked' })]);
      return 7;
    });
    shell.fail('lock_folder', "IO error: Cannot lock folder 7 — status is 'locked', expected 'unlocked'");
    await on_dashboard([]);
    await click(add_button());
    expect(banner()).toBeNull();
    expect(progress_text()).toBeNull();
  });

  it('a first lock refused otherwise keeps the folder, selected and unlocked, says so in red for 6 s', async () => {
    shell.answer('dialog:open', '/home/u/Docs');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 1 }), folder({ id: 7, status: 'unlocked' })]);
      return 7;
    });
    shell.fail('lock_folder', 'IO error: No space left on device (os error 28)');
    await on_dashboard([folder({ id: 1 })]);
    await click(add_button());
    expect(banner()?.textContent).toBe('Folder added but lock failed: IO error: No space left on device (os error 28)');
    expect(shell.calls_of('lock_folder').length).toBe(1);
    expect(card_id()).toBe(7);
    await settle(5999);
    expect(banner()).not.toBeNull();
    await settle(1);
    expect(banner()).toBeNull();
  });
});

describe('locking', () => {
  it('"Lock Now" with files open asks first; "Go Back" locks nothing and leaves the banner empty', async () => {
    shell.answer('check_folder_open_files', [{ path: '/home/u/Docs', process: 'vim' }]);
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(button('Lock Now'));
    expect(shell.calls_of('check_folder_open_files')).toEqual([{ folderId: 1 }]);
    expect(screen.getByTestId('exit-scan-dialog')).toBeTruthy();
    await click(button('Go Back'));
    expect(shell.calls_of('lock_folder')).toEqual([]);
    expect(banner()).toBeNull();
    expect(progress_text()).toBeNull();
  });

  it('a failed lock removes its entry, shows the error until replaced and reloads', async () => {
    shell.fail('lock_folder', 'IO error: Permission denied');
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    backend = app_state([folder({ id: 1, status: 'partial_failure', partial_target: 'unlocked', failure_count: 2 })]);
    await click(button('Lock Now'));
    expect(banner()?.textContent).toBe('IO error: Permission denied');
    expect(progress_text()).toBeNull();
    expect(card()?.querySelector('.dash-failed-count')?.textContent).toBe('2 files failed');
    await settle(10000);
    expect(banner()?.textContent).toBe('IO error: Permission denied');
  });

  it('a failed open-files check shows its error and locks nothing', async () => {
    shell.fail('check_folder_open_files', 'Folder 1 not found');
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(button('Lock Now'));
    expect(banner()?.textContent).toBe('Folder 1 not found');
    expect(shell.calls_of('lock_folder')).toEqual([]);
  });

  it('a refused "Lock All" shows the refusal and still reloads what the folders it reached became', async () => {
    shell.on('lock_all', () => {
      backend = app_state([folder({ id: 1 }), folder({ id: 2, status: 'unlocked' })]);
      throw 'Some folders could not be locked: B: IO error: busy';
    });
    await on_dashboard([folder({ id: 1, status: 'unlocked' }), folder({ id: 2, status: 'unlocked' })]);
    await click(button('Lock All'));
    expect(banner()?.textContent).toBe('Some folders could not be locked: B: IO error: busy');
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Locked');
  });

  it('"Lock All" with nothing open locks without asking; with files open it asks first', async () => {
    shell.answer('lock_all', null);
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(button('Lock All'));
    expect(shell.calls_of('lock_all')).toHaveLength(1);
    expect(screen.queryByTestId('exit-scan-dialog')).toBeNull();
    shell.answer('check_open_files', [{ path: '/a', process: 'x' }]);
    await click(button('Lock All'));
    expect(shell.calls_of('lock_all')).toHaveLength(1);
    await click(in_warning('Lock Now'));
    expect(shell.calls_of('lock_all')).toHaveLength(2);
    expect(progress_text()).toBeNull();
  });
});

describe('unlocking', () => {
  it('"Unlock" opens the dialog for the folder with the default duration and unlocks with the chosen minutes', async () => {
    shell.hold('unlock_folder');
    await on_dashboard([folder({ id: 4, display_name: 'Docs' })], { default_unlock_minutes: 60 });
    await click(button('Unlock'));
    const dialog = screen.getByTestId('unlock-dialog');
    expect([dialog.dataset.folderId, dialog.dataset.name, dialog.dataset.default]).toEqual(['4', 'Docs', '60']);
    await click(button('Unlock 15'));
    expect(screen.queryByTestId('unlock-dialog')).toBeNull();
    expect(shell.calls_of('unlock_folder')).toEqual([{ folderId: 4, durationMinutes: 15 }]);
  });

  it('a failed unlock is logged, shown and followed by a reload', async () => {
    shell.fail('unlock_folder', 'Wrong PIN. Nothing was changed.');
    await on_dashboard([folder({ id: 4 })]);
    const loads = shell.calls_of('get_app_state').length;
    await click(button('Unlock'));
    await click(button('Unlock 60'));
    expect(console.error).toHaveBeenCalledWith('[ZUL] unlock_folder threw:', 'Wrong PIN. Nothing was changed.');
    expect(banner()?.textContent).toBe('Wrong PIN. Nothing was changed.');
    expect(shell.calls_of('get_app_state').length).toBe(loads + 1);
  });

  it('cancel closes the dialog and unlocks nothing', async () => {
    await on_dashboard([folder({ id: 4 })]);
    await click(button('Unlock'));
    await click(button('Cancel unlock'));
    expect(screen.queryByTestId('unlock-dialog')).toBeNull();
    expect(shell.calls_of('unlock_folder')).toEqual([]);
  });

  it('"Unlock All" opens the dialog for "All Folders" and runs unlock_all', async () => {
    shell.fail('unlock_all', BUSY);
    await on_dashboard([folder({ id: 1 }), folder({ id: 2 })]);
    await click(button('Unlock All'));
    const dialog = screen.getByTestId('unlock-dialog');
    expect([dialog.dataset.folderId, dialog.dataset.name]).toEqual(['null', 'All Folders']);
    await click(button('Unlock 120'));
    expect(shell.calls_of('unlock_all')).toEqual([{ durationMinutes: 120 }]);
    expect(screen.queryByTestId('unlock-dialog')).toBeNull();
    expect(banner()?.classList.contains('banner-info')).toBe(true);
  });
});

describe('removing a folder', () => {
  const remove_text = () => card()?.querySelector('.dash-text-button')?.textContent;

  it('the first click arms; selecting another folder disarms; an armed button waits without limit', async () => {
    await on_dashboard([folder({ id: 1 }), folder({ id: 2 })]);
    await click(button('Unlock & Remove from ZUL'));
    expect(remove_text()).toBe('Click again to confirm removal');
    expect(card()?.querySelector('.dash-remove-armed')).not.toBeNull();
    expect(shell.calls_of('unlock_folder')).toEqual([]);
    await click(row(2));
    await click(row(1));
    expect(remove_text()).toBe('Unlock & Remove from ZUL');
    await click(button('Unlock & Remove from ZUL'));
    await settle(120000);
    expect(remove_text()).toBe('Click again to confirm removal');
  });

  it('the second click on a locked folder unlocks it for a minute, removes it and selects the next', async () => {
    shell.on('unlock_folder', () => {
      backend = app_state([folder({ id: 1, status: 'unlocked' }), folder({ id: 2 }), folder({ id: 3 })]);
      return result('unlocked');
    });
    shell.on('remove_folder', () => {
      backend = app_state([folder({ id: 2 }), folder({ id: 3 })]);
      return null;
    });
    await on_dashboard([folder({ id: 1 }), folder({ id: 2 }), folder({ id: 3 })]);
    await click(button('Unlock & Remove from ZUL'));
    await click(button('Click again to confirm removal'));
    expect(shell.calls_of('unlock_folder')).toEqual([{ folderId: 1, durationMinutes: 1 }]);
    expect(shell.calls_of('remove_folder')).toEqual([{ folderId: 1 }]);
    expect(row(1)).toBeNull();
    expect(card_id()).toBe(2);
    expect(banner()).toBeNull();
  });

  it('a folder that is not found says so and is removed without an unlock', async () => {
    shell.on('remove_folder', () => {
      backend = app_state([folder({ id: 2 })]);
      return null;
    });
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'not_found', failure_count: 1 }), folder({ id: 2 })]);
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Not Found');
    // What is known: where it was; not the counts of what it was, nor a failure count.
    expect(card_row('Last seen at')).toBe('/home/user/folder-1');
    expect(card_row('Contents')).toBeNull();
    expect(card()?.querySelector('.dash-failed-count')).toBeNull();
    expect(screen.getByTestId('not-found-box').textContent).toContain('put it back');
    await click(button('Remove from ZUL'));
    await click(button('Click again to confirm removal'));
    expect(shell.calls_of('unlock_folder')).toEqual([]);
    expect(shell.calls_of('remove_folder')).toEqual([{ folderId: 1 }]);
    expect(row(1)).toBeNull();
    expect(banner()).toBeNull();
  });

  it('a locked folder on a drive that is gone warns that its copy stays concealed and is removed without an unlock', async () => {
    shell.on('remove_folder', () => {
      backend = app_state([folder({ id: 2 })]);
      return null;
    });
    await on_dashboard([folder({ id: 1, volume_offline: true }), folder({ id: 2 })]);
    expect(screen.getByTestId('offline-remove-warning').textContent).toContain('leaves the folder on the drive concealed');
    expect(screen.queryByRole('button', { name: 'Unlock' })).toBeNull();
    await click(button('Remove from ZUL'));
    await click(button('Click again to confirm removal'));
    expect(shell.calls_of('unlock_folder')).toEqual([]);
    expect(shell.calls_of('remove_folder')).toEqual([{ folderId: 1 }]);
    expect(row(1)).toBeNull();
  });

  it('"Retry" of a folder not found looks again and says when it is still not there', async () => {
    shell.answer('retry_folder_failures', { folder_id: 1, target_state: null, healed: [], needs_user_decision: [], heal_errors: [], standing_failures: [], summary: 'NotFound' });
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'not_found', failure_count: 1 })]);
    await click(button('Retry'));
    expect(shell.calls_of('retry_folder_failures')).toEqual([{ folderId: 1 }]);
    expect(banner()?.textContent).toBe('Still not found at /home/user/folder-1.');
    backend = app_state([folder({ id: 1 })]);
    await click(button('Retry'));
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Locked');
  });

  it('an unlock that ends partial keeps the folder and says why', async () => {
    shell.on('unlock_folder', () => {
      backend = app_state([folder({ id: 1, status: 'partial_failure', partial_target: 'locked' })]);
      return result('partial_failure');
    });
    await on_dashboard([folder({ id: 1 })]);
    await click(button('Unlock & Remove from ZUL'));
    await click(button('Click again to confirm removal'));
    expect(shell.calls_of('remove_folder')).toEqual([]);
    expect(banner()?.textContent).toBe('Some files could not be unlocked. Resolve failures before removing this folder.');
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Locked');
    expect(actions()).toEqual(['Retry failures', 'Unlock Now']);
  });

  it('a refused one-minute unlock shows the refusal, removes nothing and shows what the unlock left', async () => {
    shell.on('unlock_folder', () => {
      backend = app_state([folder({ id: 1, status: 'partial_failure', partial_target: 'ambiguous' })]);
      throw 'IO error: rename failed';
    });
    await on_dashboard([folder({ id: 1 })]);
    await click(button('Unlock & Remove from ZUL'));
    await click(button('Click again to confirm removal'));
    expect(banner()?.textContent).toBe('IO error: rename failed');
    expect(shell.calls_of('remove_folder')).toEqual([]);
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Partial');
  });

  it('removing the only, unlocked folder leaves the first-folder state; a refusal shows as blue when busy', async () => {
    shell.fail('remove_folder', BUSY);
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(button('Remove Folder'));
    await click(button('Click again to confirm removal'));
    expect(shell.calls_of('unlock_folder')).toEqual([]);
    expect(banner()?.classList.contains('banner-info')).toBe(true);
    expect(card_id()).toBe(1);
    shell.on('remove_folder', () => {
      backend = app_state([]);
      return null;
    });
    await click(button('Remove Folder'));
    await click(button('Click again to confirm removal'));
    expect(banner()).toBeNull();
    expect(screen.getByText('Add your first folder')).toBeTruthy();
  });
});

describe('retry, reveal and the volume re-check', () => {
  it('a retry that repairs everything drops the failure section and asks for no details afterwards', async () => {
    shell.hold('retry_folder_failures');
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'locked' })]);
    await click(button('Retry failures'));
    shell.emit('lock-progress', { folder_id: 1, stage: 'retrying' });
    await settle();
    expect(progress_text()).toBe('Retrying…');
    const looks = shell.calls_of('describe_folder_failures').length;
    backend = app_state([folder({ id: 1 })]);
    shell.emit('lock-progress', { folder_id: 1, stage: 'finished' });
    shell.pending('retry_folder_failures')[0]!.resolve({});
    await settle();
    expect(screen.queryByTestId('failure-section')).toBeNull();
    expect(card()?.querySelector('.dash-status-word')?.textContent).toBe('Locked');
    expect(shell.calls_of('describe_folder_failures').length).toBe(looks);
  });

  it('a retry that leaves failures shows the new list; its error shows in the banner', async () => {
    const left: FailureRecord[] = [{ path: '/x/y', reason: 'EIO', operation: 'retry', phase: 'rename_dirs' }];
    shell.fail('retry_folder_failures', `Retry failed: IO error: ${BUSY}`);
    await on_dashboard([folder({ id: 1, status: 'partial_failure', partial_target: 'unlocked' })]);
    shell.answer('describe_folder_failures', left);
    await click(button('Retry failures'));
    await settle();
    expect(shell.calls_of('retry_folder_failures')).toEqual([{ folderId: 1 }]);
    expect(banner()?.textContent).toBe(`Retry failed: IO error: ${BUSY_SHOWN}`);
    expect(banner()?.getAttribute('role')).toBe('alert');
    await click(button('Details'));
    expect(document.querySelector('.dash-failure')?.textContent).toBe('RETRY · while renaming folders/x/yEIO');
  });

  it('"Show in file manager" reveals the path; a failure stays in the banner', async () => {
    shell.fail('reveal_in_finder', 'Failed to show in the file manager: not found');
    await on_dashboard([folder({ id: 1, status: 'unlocked', path: '/home/u/Docs' })]);
    await click(button('Show in file manager'));
    expect(shell.calls_of('reveal_in_finder')).toEqual([{ path: '/home/u/Docs' }]);
    await settle(10000);
    expect(banner()?.textContent).toBe('Failed to show in the file manager: not found');
  });

  it('"Retry" of an offline volume reads "Checking…" on both buttons, reloads, and a failure shows for 4 s', async () => {
    shell.hold('clear_volume_status_cache');
    await on_dashboard([folder({ id: 1, volume_offline: true })]);
    await click(card()!.querySelector('.dash-pill-button'));
    const busy = [...card()!.querySelectorAll<HTMLButtonElement>('.dash-pill-button, .dash-offline-box button')];
    expect(busy.map((b) => [b.textContent, b.disabled])).toEqual([
      ['Checking…', true],
      ['Checking…', true],
    ]);
    backend = app_state([folder({ id: 1 })]);
    shell.pending('clear_volume_status_cache')[0]!.resolve(null);
    await settle();
    expect(actions()).toEqual(['Unlock', 'Unlock & Remove from ZUL']);
    shell.release('clear_volume_status_cache').fail('clear_volume_status_cache', 'boom');
    backend = app_state([folder({ id: 1, volume_offline: true })]);
    shell.emit('tray-lock-all', null);
    await settle();
    await click(card()!.querySelector('.dash-offline-box button'));
    expect(banner()?.textContent).toBe('boom');
    expect(actions()).toEqual(['Retry', 'Remove from ZUL']);
    await settle(4000);
    expect(banner()).toBeNull();
  });
});

describe('flows that interleave', () => {
  it('a lock and an unlock waiting at once keep their own entries; the banner belongs to the last writer', async () => {
    shell.hold('lock_folder');
    shell.hold('unlock_folder');
    await on_dashboard([folder({ id: 1, status: 'unlocked' }), folder({ id: 2 })]);
    await click(button('Lock Now'));
    await click(row(2));
    await click(button('Unlock'));
    await click(button('Unlock 15'));
    shell.emit('lock-progress', { folder_id: 2, stage: 'renaming_folders' });
    await settle();
    expect(subline(1)).toBe('Starting lock…');
    expect(subline(2)).toBe('Renaming folders…');
    // The unlock fails first, then the lock: the lock's text is the newer one.
    shell.pending('unlock_folder')[0]!.reject('IO error: unlock broke');
    await settle();
    expect(banner()?.textContent).toBe('IO error: unlock broke');
    shell.pending('lock_folder')[0]!.reject(`IO error: ${BUSY}`);
    await settle();
    expect(banner()?.textContent).toBe(`IO error: ${BUSY_SHOWN}`);
    expect(subline(1)).toBeNull();
    expect(subline(2)).toBe('Renaming folders…');
  });

  it('an add whose lock waits, while "Lock All" is refused as busy: the add keeps its entry, the banner shows the refusal', async () => {
    shell.answer('dialog:open', '/home/u/New');
    shell.on('add_folder', () => {
      backend = app_state([folder({ id: 1, status: 'unlocked' }), folder({ id: 2, status: 'unlocked' })]);
      return 2;
    });
    shell.hold('lock_folder');
    shell.fail('lock_all', BUSY);
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(add_button());
    await click(button('Lock All'));
    expect(banner()?.textContent).toBe(BUSY_SHOWN);
    expect(subline(2)).toBe('Starting lock…');
    backend = app_state([folder({ id: 1, status: 'unlocked' }), folder({ id: 2 })]);
    shell.emit('lock-progress', { folder_id: 2, stage: 'finished' });
    shell.pending('lock_folder')[0]!.resolve(result('locked'));
    await settle();
    expect(subline(2)).toBeNull();
    expect(banner()?.textContent).toBe(BUSY_SHOWN);
  });
});

describe('what a user meets while an operation runs', () => {
  it('a double click on "Lock Now" asks for one lock; no busy banner, and the bar stays until the lock ends', async () => {
    shell.hold('check_folder_open_files');
    shell.hold('lock_folder');
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    const lock = button('Lock Now');
    fireEvent.click(lock);
    fireEvent.click(lock);
    await settle();
    expect(progress_text()).toBe('Starting lock…');
    expect(actions()[0]).toBe('Locking…');
    shell.pending('check_folder_open_files')[0]!.resolve([]);
    await settle();
    expect(shell.calls_of('check_folder_open_files')).toHaveLength(1);
    expect(shell.calls_of('lock_folder')).toHaveLength(1);
    shell.emit('lock-progress', { folder_id: 1, stage: 'started', total: 4 });
    await settle();
    fireEvent.click(card()!.querySelector('.dash-actions button')!);
    await settle();
    expect(shell.calls_of('lock_folder')).toHaveLength(1);
    expect(progress_text()).toBe('0 / 4 files');
    expect(banner()).toBeNull();
  });

  it('"Go Back" from the open-files warning frees "Lock Now" again', async () => {
    shell.answer('check_folder_open_files', [{ path: '/home/u/Tax', process: 'vim' }]);
    await on_dashboard([folder({ id: 1, status: 'unlocked' })]);
    await click(button('Lock Now'));
    await click(in_warning('Go Back'));
    expect(progress_text()).toBeNull();
    expect(actions()).toEqual(['Lock Now', 'Remove Folder']);
  });

  it('the status beside the bar is the running operation’s, not the one it is leaving', async () => {
    await on_dashboard([folder({ id: 1, status: 'locked' })]);
    expect(screen.getByText('Locked', { selector: '.dash-status-word' })).toBeTruthy();
    // An unlock started elsewhere (Unlock All, the tray): the back end already says "unlocking".
    backend.folders[0]!.status = 'unlocking';
    shell.emit('lock-progress', { folder_id: 1, stage: 'renaming_folders' });
    await settle();
    expect(document.querySelector('.dash-status-word')?.textContent).toBe('Unlocking…');
    expect(progress_text()).toBe('Renaming folders…');
    const loads = shell.calls_of('get_app_state').length;
    shell.emit('lock-progress', { folder_id: 1, stage: 'started', total: 2 });
    shell.emit('lock-progress', { folder_id: 1, stage: 'processing', index: 1, total: 2 });
    await settle();
    // One reload per operation, not one per event.
    expect(shell.calls_of('get_app_state').length).toBe(loads);
    expect(progress_text()).toBe('1 / 2 files');
  });
});

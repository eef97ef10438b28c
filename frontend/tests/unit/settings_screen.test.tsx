import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { AppRoot, make_root } from '../../src/app/AppRoot';
import { SettingsScreen } from '../../src/screens/SettingsScreen';
import type { AppStateView, ConcealEstimate, FolderStatus, UpdateInfo } from '../../src/shell/commands';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';
import { app_state, folder } from './fixtures';

let shell: FakeShell;
let errors: ReturnType<typeof vi.spyOn>;

const estimate_of = (bytes: number, files = 400): ConcealEstimate => ({
  total_files: files,
  total_bytes: 0,
  io_bytes: bytes * files,
  estimated_seconds: files * 0.15,
});

beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  shell = install_fake_shell();
  shell.on('get_conceal_estimate', (args) => estimate_of(Number(args.bytes)));
  shell.answer('save_settings', null);
  shell.answer('set_conceal_bytes', null);
  shell.answer('enable_touchid', null);
  shell.answer('disable_touchid', null);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

function with_settings(state: AppStateView, over: Partial<AppStateView['settings']>): AppStateView {
  return { ...state, settings: { ...state.settings, ...over } };
}

/** The screen under a host whose reload answers the state the test sets next. */
async function mount(state: AppStateView = app_state()) {
  const host = {
    state,
    next: state,
    onClose: vi.fn(),
    onRequestUninstall: vi.fn(),
    onRefresh: vi.fn(async () => {
      host.state = host.next;
      view.rerender(ui());
    }),
    /** A reload that AppRoot makes on its own (an event, another screen). */
    reload(next: AppStateView) {
      host.state = next;
      view.rerender(ui());
    },
  };
  const ui = () => (
    <SettingsScreen
      appState={host.state}
      onClose={host.onClose}
      onRefresh={host.onRefresh}
      onRequestUninstall={host.onRequestUninstall}
    />
  );
  const view = render(ui());
  await flush();
  return host;
}

const duration = () => screen.getByLabelText('Default unlock duration') as HTMLSelectElement;
const checked_level = () =>
  [...document.querySelectorAll('[data-conceal-bytes]')]
    .filter((row) => row.querySelector('[data-check]'))
    .map((row) => Number(row.getAttribute('data-conceal-bytes')));
const estimate_text = () => document.querySelector('[data-estimate]')?.textContent ?? null;
const counting_text = () => document.querySelector('[data-estimate-counting]')?.textContent ?? null;
const level_row = (label: string) => screen.getByRole('button', { name: new RegExp(`^${label}`) });
const open_tab = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

describe('the screen as drawn', () => {
  it('starts on General with the stored choices and the estimate of the stored level', async () => {
    await mount(with_settings(app_state(), { default_unlock_minutes: 60, conceal_bytes: 65536 }));
    expect(screen.getByRole('button', { name: 'General' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('General');
    expect(duration().selectedOptions[0]?.textContent).toBe('1 hour');
    expect(checked_level()).toEqual([65536]);
    expect(shell.calls_of('get_conceal_estimate')).toEqual([{ bytes: 65536 }]);
    expect(estimate_text()).toBe('400 files across managed folders · 25.0 MB I/O · ~1 minutes');
    expect(screen.getByText('Recommended')).toBeTruthy();
  });

  it('offers the biometric switch only when the shell names a biometric type', async () => {
    await mount();
    expect(screen.getByText('Not available on this device.')).toBeTruthy();
    expect(screen.queryByRole('switch')).toBeNull();
    cleanup();
    shell.answer('biometric:status', { biometry_type: 1, is_available: true, error: null, error_code: null });
    await mount();
    expect(screen.getByText('Quick unlock without typing your PIN.')).toBeTruthy();
    expect((screen.getByRole('switch') as HTMLInputElement).checked).toBe(false);
  });

  it('shows the version on About and checks nothing until asked', async () => {
    await mount();
    open_tab('About');
    expect(document.querySelector('[data-app-version]')?.textContent).toBe('1.4.11');
    expect(shell.calls_of('check_for_update')).toEqual([]);
  });

  it('"Prepare to Uninstall" asks the root for the uninstall dialog', async () => {
    const host = await mount();
    open_tab('Troubleshooting');
    fireEvent.click(screen.getByRole('button', { name: 'Prepare to Uninstall' }));
    expect(host.onRequestUninstall).toHaveBeenCalledTimes(1);
  });
});

describe('choices kept in step with the stored settings', () => {
  it('a stored change is taken from every later state while nothing is pending', async () => {
    const host = await mount();
    host.next = with_settings(host.state, { default_unlock_minutes: 60 });
    fireEvent.change(duration(), { target: { value: '60' } });
    await flush();
    expect(shell.calls_of('save_settings')).toEqual([{ defaultUnlockMinutes: 60 }]);
    expect(host.onRefresh).toHaveBeenCalledTimes(1);
    expect(duration().value).toBe('60');
    // Changed elsewhere afterwards: the screen follows.
    host.reload(with_settings(host.state, { default_unlock_minutes: 15 }));
    expect(duration().value).toBe('15');
  });

  it('a pending save keeps the choice against a reload that still holds the old value', async () => {
    const host = await mount();
    shell.hold('save_settings');
    fireEvent.change(duration(), { target: { value: '15' } });
    host.reload(app_state());
    expect(duration().value).toBe('15');
    host.next = with_settings(app_state(), { default_unlock_minutes: 15 });
    shell.pending('save_settings')[0]!.resolve(null);
    await flush();
    expect(host.onRefresh).toHaveBeenCalledTimes(1);
    host.reload(with_settings(app_state(), { default_unlock_minutes: 60 }));
    expect(duration().value).toBe('60');
  });

  it('a failed save keeps the choices as the user set them for the rest of the showing', async () => {
    shell.fail('save_settings', 'IO error: disk full');
    const host = await mount();
    fireEvent.change(duration(), { target: { value: '60' } });
    await flush();
    expect(errors).toHaveBeenCalledWith('Failed to save settings:', 'IO error: disk full');
    expect(host.onRefresh).not.toHaveBeenCalled();
    host.reload(with_settings(app_state(), { default_unlock_minutes: 15, conceal_bytes: 8 }));
    expect(duration().value).toBe('60');
    expect(checked_level()).toEqual([4096]);
  });

  it('a stored duration the list does not offer selects nothing, and a choice stores it', async () => {
    await mount(with_settings(app_state(), { default_unlock_minutes: 90, conceal_bytes: 100 }));
    expect(duration().selectedIndex).toBe(-1);
    expect(checked_level()).toEqual([]);
    fireEvent.change(duration(), { target: { value: '120' } });
    await flush();
    expect(shell.calls_of('save_settings')).toEqual([{ defaultUnlockMinutes: 120 }]);
  });

  it('the biometric switch moves once the change is stored, and stays put when it fails', async () => {
    shell.answer('biometric:status', { biometry_type: 2, is_available: true, error: null, error_code: null });
    const host = await mount();
    host.next = with_settings(app_state(), { touchid_enabled: true });
    fireEvent.click(screen.getByRole('switch'));
    await flush();
    expect(shell.calls_of('enable_touchid')).toHaveLength(1);
    expect(shell.calls_of('biometric:authenticate')).toEqual([]);
    expect((screen.getByRole('switch') as HTMLInputElement).checked).toBe(true);

    shell.fail('disable_touchid', 'SQLite error: locked');
    fireEvent.click(screen.getByRole('switch'));
    await flush();
    expect(errors).toHaveBeenCalledWith('Touch ID toggle failed:', 'SQLite error: locked');
    expect((screen.getByRole('switch') as HTMLInputElement).checked).toBe(true);
    expect(host.onRefresh).toHaveBeenCalledTimes(1);
  });
});

describe('concealment level', () => {
  it('a click estimates the level first, then stores it and moves the check mark', async () => {
    const host = await mount();
    host.next = with_settings(app_state(), { conceal_bytes: 8 });
    fireEvent.click(level_row('Fast'));
    await flush();
    expect(shell.calls_of('get_conceal_estimate')).toEqual([{ bytes: 4096 }, { bytes: 8 }]);
    expect(shell.calls_of('set_conceal_bytes')).toEqual([{ bytes: 8 }]);
    const order = shell.calls.map((c) => c.cmd).filter((c) => c === 'get_conceal_estimate' || c === 'set_conceal_bytes');
    expect(order).toEqual(['get_conceal_estimate', 'get_conceal_estimate', 'set_conceal_bytes']);
    expect(checked_level()).toEqual([8]);
    expect(estimate_text()).toBe('400 files across managed folders · 3.1 KB I/O · ~1 minutes');
    expect(host.onRefresh).toHaveBeenCalledTimes(1);
  });

  it('estimates are not serialized: the last answer to arrive sets the line', async () => {
    await mount();
    shell.hold('get_conceal_estimate');
    fireEvent.click(level_row('Fast'));
    fireEvent.click(level_row('Thorough'));
    await flush();
    expect(estimate_text()).toBeNull(); // hidden while an estimate runs
    const [fast, thorough] = shell.pending('get_conceal_estimate');
    thorough!.resolve(estimate_of(65536, 2));
    await flush();
    fast!.resolve(estimate_of(8, 1));
    await flush();
    expect(estimate_text()).toBe('1 files across managed folders · 8 B I/O · < 1 second');
  });

  it('says that it counts while an estimate runs, until the last one has answered', async () => {
    shell.hold('get_conceal_estimate');
    await mount();
    expect(counting_text()).toBe('Counting files across managed folders…');
    expect(estimate_text()).toBeNull();
    fireEvent.click(level_row('Thorough'));
    await flush();
    const [first, thorough] = shell.pending('get_conceal_estimate');
    first!.resolve(estimate_of(4096, 3));
    await flush();
    expect(counting_text()).toBe('Counting files across managed folders…');
    expect(estimate_text()).toBeNull();
    thorough!.resolve(estimate_of(65536, 2));
    await flush();
    expect(counting_text()).toBeNull();
    expect(estimate_text()).toBe('2 files across managed folders · 128.0 KB I/O · < 1 second');
  });

  it('stops saying that it counts when the estimate fails', async () => {
    shell.hold('get_conceal_estimate');
    await mount();
    expect(counting_text()).not.toBeNull();
    shell.pending('get_conceal_estimate')[0]!.reject('No PIN set');
    await flush();
    expect(counting_text()).toBeNull();
    expect(estimate_text()).toBeNull();
  });

  it('a refused level keeps the mark on the level in force while the line shows the refused figures', async () => {
    shell.fail('set_conceal_bytes', 'Unlock all folders before changing concealment level');
    const host = await mount();
    fireEvent.click(level_row('Thorough'));
    await flush();
    expect(checked_level()).toEqual([4096]);
    expect(estimate_text()).toBe('400 files across managed folders · 25.0 MB I/O · ~1 minutes');
    expect(errors).toHaveBeenCalledWith('Failed to set conceal bytes:', 'Unlock all folders before changing concealment level');
    expect(host.onRefresh).not.toHaveBeenCalled();
  });

  it('a failed estimate hides the line', async () => {
    shell.fail('get_conceal_estimate', 'No PIN set');
    await mount();
    expect(estimate_text()).toBeNull();
    expect(errors).toHaveBeenCalledWith('Estimate failed:', 'No PIN set');
  });

  it.each<[FolderStatus, boolean]>([
    ['locked', true],
    ['locking', true],
    ['partial_failure', true],
    ['unlocked', false],
    ['unlocking', false],
  ])('a folder that is %s blocks the rows: %s', async (status, blocked) => {
    await mount(app_state([folder({ id: 1, status: 'unlocked' }), folder({ id: 2, status })]));
    expect(screen.queryByText('Unlock all folders to change concealment level.') !== null).toBe(blocked);
    expect((level_row('Fast') as HTMLButtonElement).disabled).toBe(blocked);
    fireEvent.click(level_row('Fast'));
    await flush();
    expect(shell.calls_of('set_conceal_bytes')).toHaveLength(blocked ? 0 : 1);
    // The first estimate is fetched either way.
    expect(shell.calls_of('get_conceal_estimate')[0]).toEqual({ bytes: 4096 });
  });
});

describe('updates', () => {
  const info = (over: Partial<UpdateInfo>): UpdateInfo => ({
    current_version: '1.4.11',
    latest_version: '1.4.11',
    download_url: '',
    sha256: '',
    update_available: false,
    auto_install_available: false,
    ...over,
  });
  const URL = 'https://downloads.zulvane.invalid/zulvane_1.5.0_amd64.deb';
  const status = () => document.querySelector('[data-update-status]')?.textContent ?? null;

  async function check(answer: UpdateInfo | string): Promise<void> {
    if (typeof answer === 'string') shell.fail('check_for_update', answer);
    else shell.answer('check_for_update', answer);
    await mount();
    open_tab('About');
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    await flush();
  }

  it.each([
    ['the latest version', info({}), "You're on the latest version (1.4.11).", false],
    [
      'an update with an installer',
      info({ latest_version: '1.5.0', update_available: true, download_url: URL, sha256: 'AB12' }),
      'Version 1.5.0 is available. Download it and run the installer to update.',
      true,
    ],
    [
      'an update without an installer',
      info({ latest_version: '1.5.0', update_available: true }),
      'Version 1.5.0 is available — visit https://zulvane.invalid to download.',
      false,
    ],
    ['a failed check', 'Network error: could not resolve host', "Couldn't check for updates: Network error: could not resolve host", false],
  ])('%s', async (_name, answer, text, offered) => {
    await check(answer);
    expect(status()).toBe(text);
    expect(screen.queryByRole('button', { name: 'Download' }) !== null).toBe(offered);
    expect(screen.queryByRole('button', { name: 'Check again' }) !== null).toBe(offered);
    expect(screen.queryByRole('button', { name: 'Check' }) !== null).toBe(!offered);
  });

  it('"Checking…" while the check runs', async () => {
    shell.hold('check_for_update');
    await mount();
    open_tab('About');
    fireEvent.click(screen.getByRole('button', { name: 'Check' }));
    await flush();
    expect((screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement).disabled).toBe(true);
    shell.pending('check_for_update')[0]!.resolve(info({}));
    await flush();
    expect(screen.getByRole('button', { name: 'Check' })).toBeTruthy();
  });

  it('a download whose digest matched is reported verified; the Download button stays', async () => {
    shell.hold('download_update');
    await check(info({ latest_version: '1.5.0', update_available: true, download_url: URL, sha256: 'ab12' }));
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await flush();
    expect((screen.getByRole('button', { name: 'Downloading…' }) as HTMLButtonElement).disabled).toBe(true);
    expect(shell.calls_of('download_update')).toEqual([{ url: URL, expectedSha256: 'ab12' }]);
    shell.pending('download_update')[0]!.resolve({ path: '/home/u/Downloads/zulvane_1.5.0_amd64.deb', sha256: 'AB12' });
    await flush();
    expect(status()).toBe('Installer downloaded and verified: /home/u/Downloads/zulvane_1.5.0_amd64.deb');
    expect(screen.getByRole('button', { name: 'Download' })).toBeTruthy();
  });

  it('a download without a digest shows the failure text, never "verified"', async () => {
    await check(info({ latest_version: '1.5.0', update_available: true, download_url: URL, sha256: '' }));
    shell.fail('download_update', 'Update has no checksum; refusing to download an unverified installer.');
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await flush();
    expect(shell.calls_of('download_update')).toEqual([{ url: URL, expectedSha256: '' }]);
    expect(status()).toBe("Couldn't download update: Update has no checksum; refusing to download an unverified installer.");

    // Even a back end that saved the file anyway does not get it called verified.
    shell.answer('download_update', { path: '/home/u/Downloads/zulvane_1.5.0_amd64.deb', sha256: 'FF00' });
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await flush();
    expect(status()).toMatch(/^Couldn't download update: /);
  });

  it('a failed download shows its text with the lead', async () => {
    await check(info({ latest_version: '1.5.0', update_available: true, download_url: URL, sha256: 'AB12' }));
    shell.fail('download_update', 'Downloaded update failed verification. Expected AB12, got CD34.');
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await flush();
    expect(status()).toBe("Couldn't download update: Downloaded update failed verification. Expected AB12, got CD34.");
    expect(screen.getByRole('button', { name: 'Download' })).toBeTruthy();
  });

  it('"Check again" during a download removes the Download button; the last answer sets the status', async () => {
    shell.hold('download_update');
    await check(info({ latest_version: '1.5.0', update_available: true, download_url: URL, sha256: 'AB12' }));
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    shell.answer('check_for_update', info({}));
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await flush();
    expect(screen.queryByRole('button', { name: /^Download/ })).toBeNull();
    expect(status()).toBe("You're on the latest version (1.4.11).");
    shell.pending('download_update')[0]!.resolve({ path: '/d/zulvane_1.5.0_amd64.deb', sha256: 'AB12' });
    await flush();
    expect(status()).toBe('Installer downloaded and verified: /d/zulvane_1.5.0_amd64.deb');
  });
});

describe('closing', () => {
  it('Done stores the duration once more, reloads, then closes', async () => {
    const host = await mount(with_settings(app_state(), { default_unlock_minutes: 60 }));
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    await flush();
    expect(shell.calls_of('save_settings')).toEqual([{ defaultUnlockMinutes: 60 }]);
    expect(host.onRefresh).toHaveBeenCalledTimes(1);
    expect(host.onClose).toHaveBeenCalledTimes(1);
    expect(host.onRefresh.mock.invocationCallOrder[0]!).toBeLessThan(host.onClose.mock.invocationCallOrder[0]!);
  });

  it('Done after a failed save still closes', async () => {
    shell.fail('save_settings', 'SQLite error: locked');
    const host = await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    await flush();
    expect(host.onRefresh).not.toHaveBeenCalled();
    expect(host.onClose).toHaveBeenCalledTimes(1);
  });

  it('Escape anywhere closes at once without a save; answers after the end change nothing', async () => {
    shell.hold('save_settings');
    const host = await mount();
    fireEvent.change(duration(), { target: { value: '15' } });
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(host.onClose).toHaveBeenCalledTimes(1);
    expect(shell.calls_of('save_settings')).toHaveLength(1);
    cleanup();
    shell.pending('save_settings')[0]!.resolve(null);
    await flush();
    expect(host.onRefresh).not.toHaveBeenCalled();
  });
});

describe('under the root', () => {
  // The root signed in, its settings open on Troubleshooting, and the uninstall dialog over them.
  async function open_uninstall_over_settings(): Promise<ReturnType<typeof make_root>> {
    shell.answer('get_app_state', app_state());
    shell.answer('get_data_dir', '/home/u/.local/share/ZUL');
    shell.answer('is_startup_recovery_done', false);
    const root = make_root();
    render(<AppRoot root={root} />);
    await flush();
    act(() => root.onAuthenticated());
    await flush();
    act(() => root.openSettings());
    await flush();
    open_tab('Troubleshooting');
    fireEvent.click(screen.getByRole('button', { name: 'Prepare to Uninstall' }));
    return root;
  }

  it('one Escape closes only the uninstall dialog over the settings; the next closes the settings', async () => {
    const root = await open_uninstall_over_settings();
    expect(root.uninstallOpen.value).toBe(true);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(root.uninstallOpen.value).toBe(false);
    expect(root.view.value).toBe('settings');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(root.view.value).toBe('dashboard');
    expect(document.querySelector('[data-screen="settings"]')).toBeNull();
  });

  it('while the uninstall runs, Escape closes neither the dialog nor the settings under it', async () => {
    shell.hold('uninstall_zul');
    const root = await open_uninstall_over_settings();
    fireEvent.click(screen.getByRole('button', { name: 'Prepare' }));
    await flush();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(root.uninstallOpen.value).toBe(true);
    expect(root.view.value).toBe('settings');
  });
});

describe('tabs', () => {
  it('the decode tool keeps its text across tabs while the scan tools start afresh', async () => {
    shell.answer('scan_for_orphaned_folders', []);
    await mount();
    open_tab('Troubleshooting');
    fireEvent.input(screen.getByPlaceholderText('Paste encoded name or /full/path'), { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Scan for orphaned folders' }));
    await flush();
    expect(screen.getByText('No orphaned folders found.')).toBeTruthy();
    open_tab('General');
    open_tab('Troubleshooting');
    expect((screen.getByPlaceholderText('Paste encoded name or /full/path') as HTMLInputElement).value).toBe('abc');
    expect(screen.getByRole('button', { name: 'Scan for orphaned folders' })).toBeTruthy();
    expect(shell.calls_of('scan_for_orphaned_folders')).toHaveLength(1);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Troubleshooting');
  });

  it('the folder scan tool follows the reloaded folders', async () => {
    const host = await mount(app_state([]));
    open_tab('Troubleshooting');
    const scan = screen.getByRole('button', { name: 'Scan' }) as HTMLButtonElement;
    expect(scan.disabled).toBe(true);
    host.reload(app_state([folder({ id: 7, display_name: 'Photos', status: 'unlocked' })]));
    await flush();
    expect((screen.getByLabelText('Folder to scan') as HTMLSelectElement).value).toBe('7');
    expect(scan.disabled).toBe(false);
  });
});

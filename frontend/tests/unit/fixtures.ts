// Small builders for the back end's views, and the fake-clock set-up the screen tests share.
import { act, cleanup } from '@testing-library/preact';
import { afterEach, vi } from 'vitest';

import type { AppStateView, FolderView } from '../../src/shell/commands';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';

/** Lets every pending answer and its follow-on work run, moving the clock by `ms`. */
export async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** For a file on fake timers: after each test, unmounts what it rendered and puts the real clock back. */
export function clean_up_after_each(): void {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
}

/**
 * For a dialog test's `beforeEach`: the clock on fake timers, console.error silenced (the dialogs log the
 * failures the tests provoke; a test may still assert on it) and a fresh fake shell, which it answers.
 */
export function start_dialog_test(): FakeShell {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  return install_fake_shell();
}

export function folder(over: Partial<FolderView> & { id: number }): FolderView {
  return {
    display_name: `Folder ${over.id}`,
    path: `/home/user/folder-${over.id}`,
    status: 'locked',
    session_expires_at: null,
    failure_count: 0,
    locked_file_count: null,
    locked_dir_count: null,
    locked_total_bytes: null,
    partial_target: null,
    volume_offline: false,
    ...over,
  };
}

export function app_state(folders: FolderView[] = [], is_setup_complete = true): AppStateView {
  return {
    is_setup_complete,
    folders,
    settings: { conceal_bytes: 4096, default_unlock_minutes: 120, touchid_enabled: false },
  };
}

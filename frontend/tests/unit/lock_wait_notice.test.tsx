import { render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { LockWaitNotice } from '../../src/app/LockWaitNotice';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';
import { clean_up_after_each, settle } from './fixtures';

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  shell = install_fake_shell();
});

clean_up_after_each();

describe('the lock-wait notice', () => {
  it('names what a relock before an exit or a close waits for, until the wait ends', async () => {
    render(<LockWaitNotice />);
    await settle();
    expect(screen.queryByTestId('lock-wait-notice')).toBeNull();
    const holder = 'Another ZUL operation is already running. Current holder: recover folder 3.';
    shell.emit('lock-waiting', holder);
    await settle();
    const notice = screen.getByTestId('lock-wait-notice');
    expect(notice.textContent).toContain('Locking your folders…');
    // The holder in plain words: no folder id.
    expect(notice.textContent).toContain('Waiting for the running operation to finish first.ZUL is checking a folder.');
    expect(notice.textContent).not.toContain('folder 3');
    expect(notice.getAttribute('role')).toBe('status');
    shell.emit('lock-waiting', null);
    await settle();
    expect(screen.queryByTestId('lock-wait-notice')).toBeNull();
  });

  it('lets go of its listener when it is removed', async () => {
    const { unmount } = render(<LockWaitNotice />);
    await settle();
    expect(shell.listener_count('lock-waiting')).toBe(1);
    unmount();
    await settle();
    expect(shell.listener_count('lock-waiting')).toBe(0);
  });
});

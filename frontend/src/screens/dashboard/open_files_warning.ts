// The warning before a lock while other programs hold files open: it shows them, and "Lock Now" runs the
// lock that waits behind it while "Go Back" (or Escape) undoes what the lock's flow prepared.

import { signal } from '@preact/signals';

import type { OpenFileHolder } from '../../shell/commands';

/** The lock that waits behind the open-files warning; `go_back` undoes what its flow prepared. */
export interface PendingLock {
  run: () => Promise<void>;
  go_back?: () => void;
}

export type OpenFilesWarning = ReturnType<typeof create_open_files_warning>;

/** The warning and the one lock that waits behind it (a newer one replaces it, after its `go_back`). */
export function create_open_files_warning() {
  const openFiles = signal<OpenFileHolder[] | null>(null);
  const pendingLock = signal<PendingLock | null>(null);

  function ask(holders: OpenFileHolder[], pending: PendingLock): void {
    const replaced = pendingLock.peek();
    if (replaced && replaced !== pending) replaced.go_back?.();
    openFiles.value = holders;
    pendingLock.value = pending;
  }

  /** Runs the lock at once when no program holds a file open, else shows the warning first. */
  async function lock_or_ask(holders: OpenFileHolder[], pending: PendingLock): Promise<void> {
    if (holders.length > 0) {
      ask(holders, pending);
      return;
    }
    await pending.run();
  }

  /** Takes the warning down; a lock calls it as it starts. */
  function close(): void {
    openFiles.value = null;
    pendingLock.value = null;
  }

  /** The warning's "Lock Now". */
  function confirm(): Promise<void> {
    const pending = pendingLock.peek();
    return pending ? pending.run() : Promise.resolve();
  }

  /** The warning's "Go Back" (or Escape): nothing is locked. */
  function go_back(): void {
    const pending = pendingLock.peek();
    close();
    pending?.go_back?.();
  }

  return { openFiles, pendingLock, lock_or_ask, close, confirm, go_back };
}

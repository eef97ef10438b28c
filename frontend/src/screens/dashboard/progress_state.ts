// The progress of the operations running on folders: set by the lock flows from the click on, then by
// the program's "lock-progress" events until the operation has finished.

import { signal } from '@preact/signals';

import { progress_step, STARTING_ENTRY, type FolderProgress } from '../../lib/progress';
import type { LockProgressPayload } from '../../shell/commands';
import type { DashboardLink } from './dashboard_link';

export type Progress = ReturnType<typeof create_progress>;

/** The progress entries by folder; a change of an entry reloads the state where the status must follow. */
export function create_progress(link: DashboardLink) {
  const byFolder = signal<ReadonlyMap<number, FolderProgress>>(new Map());

  function has(id: number): boolean {
    return byFolder.peek().has(id);
  }

  function set(id: number, entry: FolderProgress): void {
    const next = new Map(byFolder.peek());
    next.set(id, entry);
    byFolder.value = next;
  }

  /** The bar reads "Starting lock…" until the program's first event for the folder. */
  function starting(id: number): void {
    set(id, STARTING_ENTRY);
  }

  function remove(id: number): void {
    if (!byFolder.peek().has(id)) return;
    const next = new Map(byFolder.peek());
    next.delete(id);
    byFolder.value = next;
  }

  // Folders whose running operation has had its status reloaded once; the status line then says
  // "Locking…" or "Unlocking…" beside the bar instead of the status the operation is leaving.
  const statusReloaded = new Set<number>();

  function on_lock_progress(payload: LockProgressPayload): void {
    // The payload is the program's JSON: progress_step checks its shape, and a folder id that is not a
    // number finds no entry here.
    const step = progress_step(byFolder.peek().get(payload?.folder_id), payload);
    switch (step.kind) {
      case 'invalid':
        console.warn('[ZUL] lock-progress: missing folder_id', payload);
        return;
      case 'ignore':
        return;
      case 'set': {
        set(step.folderId, step.entry);
        const status = link.folder_by_id(step.folderId)?.status;
        if (!statusReloaded.has(step.folderId) && status !== 'locking' && status !== 'unlocking') {
          statusReloaded.add(step.folderId);
          void link.reload();
        }
        return;
      }
      case 'finished':
        statusReloaded.delete(step.folderId);
        remove(step.folderId);
        void link.reload();
        return;
    }
  }

  return { byFolder, has, starting, remove, on_lock_progress };
}

// The flows that unlock: the unlock dialog of one folder or of all of them, and the unlock it starts.

import { signal } from '@preact/signals';

import { error_text } from '../../lib/error_text';
import { invoke } from '../../shell';
import type { FolderView } from '../../shell/commands';
import type { Banner } from './banner_state';
import type { DashboardLink } from './dashboard_link';

/** The two unlock dialogs and their unlocks; a failure goes to the banner, the state is loaded again after. */
export function create_unlock_flows({ link, banner }: { link: DashboardLink; banner: Banner }) {
  const unlockTarget = signal<FolderView | null>(null);
  const unlockAllOpen = signal(false);

  async function unlock_folder_flow(id: number, minutes: number): Promise<void> {
    unlockTarget.value = null;
    banner.clear();
    try {
      await invoke('unlock_folder', { folderId: id, durationMinutes: minutes });
    } catch (error) {
      console.error('[ZUL] unlock_folder threw:', error);
      banner.show(error_text(error), undefined, id);
    }
    await link.reload();
  }

  async function unlock_all_flow(minutes: number): Promise<void> {
    unlockAllOpen.value = false;
    banner.clear();
    await banner.show_failure_of(invoke('unlock_all', { durationMinutes: minutes }));
    await link.reload();
  }

  return {
    unlockTarget,
    unlockAllOpen,
    /** Opens the unlock dialog of `folder`, or closes it (null). */
    show_unlock_dialog(folder: FolderView | null): void {
      unlockTarget.value = folder;
    },
    show_unlock_all_dialog(open: boolean): void {
      unlockAllOpen.value = open;
    },
    unlock_folder_flow,
    unlock_all_flow,
  };
}

// Removing a folder from the list: two clicks on the same button, and a locked folder is unlocked first.

import { error_text } from '../../lib/error_text';
import { invoke } from '../../shell';
import type { Banner } from './banner_state';
import type { DashboardLink } from './dashboard_link';
import type { Selection } from './selection_state';

/** The length of the unlock that comes before a locked folder is removed from the list. */
export const REMOVE_UNLOCK_MINUTES = 1;

export const REMOVE_UNLOCK_FAILED =
  'Some files could not be unlocked. Resolve failures before removing this folder.';

interface RemoveParts {
  link: DashboardLink;
  banner: Banner;
  selection: Selection;
}

/** The remove button's flow; the armed button is the selection's `confirmRemoveId`. */
export function create_remove_flow({ link, banner, selection }: RemoveParts) {
  /** Two clicks on the same button: the first arms it, the second removes (unlocking a locked folder first). */
  async function remove_folder_flow(id: number): Promise<void> {
    const { confirmRemoveId } = selection;
    if (confirmRemoveId.peek() !== id) {
      confirmRemoveId.value = id;
      return;
    }
    confirmRemoveId.value = null;
    banner.clear();
    const folder = link.folder_by_id(id);
    // A folder on a drive that is gone cannot be unlocked: its record goes, its copy on the drive stays.
    if (folder?.status === 'locked' && !folder.volume_offline) {
      let status: string;
      try {
        status = (await invoke('unlock_folder', { folderId: id, durationMinutes: REMOVE_UNLOCK_MINUTES })).status;
      } catch (error) {
        banner.show(error_text(error), undefined, id);
        // An unlock that stopped midway has changed the folder: show what it left.
        await link.reload();
        return;
      }
      await link.reload();
      if (status !== 'unlocked') {
        banner.show(REMOVE_UNLOCK_FAILED, undefined, id);
        return;
      }
    }
    try {
      await invoke('remove_folder', { folderId: id });
    } catch (error) {
      banner.show(error_text(error), undefined, id);
      return;
    }
    await link.reload();
    // Cleared once the reloaded list is in, so the selection rule picks its first folder, not this one.
    if (selection.selectedFolderId.peek() === id) selection.select(null);
  }

  return { remove_folder_flow };
}

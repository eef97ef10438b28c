// The flows that lock: "Add Folder" (whose first lock follows at once), "Lock Now" and "Lock All".  Each
// looks for files other programs hold open first, and asks before it locks while there are some.

import { error_text } from '../../lib/error_text';
import { invoke, pick_folder, set_focus } from '../../shell';
import type { OpenFileHolder } from '../../shell/commands';
import { ADD_LOCK_FAILED_MS, BANNER_CLEAR_MS, type Banner } from './banner_state';
import type { DashboardLink } from './dashboard_link';
import type { OpenFilesWarning } from './open_files_warning';
import type { Progress } from './progress_state';
import type { Selection } from './selection_state';

interface LockParts {
  link: DashboardLink;
  banner: Banner;
  progress: Progress;
  selection: Selection;
  warning: OpenFilesWarning;
}

/** The three locking flows over the dashboard's parts. */
export function create_lock_flows({ link, banner, progress, selection, warning }: LockParts) {
  /**
   * Looks for files other programs hold open in folder `id`, then locks it at once or once the warning's
   * "Lock Now" is chosen; the bar reads "Starting lock…" as the lock starts, a failure of either step goes
   * to `failed`, and after a lock the state is loaded again, also after a failed one (a lock that stopped
   * midway has changed the folder).  Going back from the warning removes the bar.
   */
  async function check_and_lock(id: number, failed: (error: unknown) => void): Promise<void> {
    let openFiles: OpenFileHolder[];
    try {
      openFiles = await invoke('check_folder_open_files', { folderId: id });
    } catch (error) {
      failed(error);
      return;
    }
    await warning.lock_or_ask(openFiles, {
      run: async () => {
        warning.close();
        progress.starting(id);
        try {
          await invoke('lock_folder', { folderId: id });
        } catch (error) {
          failed(error);
        }
        await link.reload();
      },
      go_back: () => progress.remove(id),
    });
  }

  async function add_folder_flow(): Promise<void> {
    let path: string | null;
    try {
      path = await pick_folder();
    } catch (error) {
      banner.show(error_text(error), BANNER_CLEAR_MS);
      return;
    }
    set_focus().catch(() => {});
    if (path === null || path === '') return;
    let id: number;
    try {
      id = await invoke('add_folder', { path });
    } catch (error) {
      banner.show(error_text(error), BANNER_CLEAR_MS);
      return;
    }
    selection.select(id);
    progress.starting(id);
    await link.reload();

    // The first lock renames and rewrites the files like any other: ask first when programs hold some open.
    await check_and_lock(id, (error) => {
      progress.remove(id);
      banner.show(`Folder added but lock failed: ${error_text(error)}`, ADD_LOCK_FAILED_MS, id);
    });
  }

  async function lock_folder_flow(id: number): Promise<void> {
    // A second click (a double click) while this folder's lock is being asked for or runs does nothing.
    if (progress.has(id)) return;
    banner.clear();
    // The button reads "Locking…" from the click on, also while the open files are looked for.
    progress.starting(id);
    await check_and_lock(id, (error) => {
      progress.remove(id);
      banner.show(error_text(error), undefined, id);
    });
  }

  async function lock_all_flow(): Promise<void> {
    banner.clear();
    let openFiles: OpenFileHolder[];
    try {
      openFiles = await invoke('check_open_files');
    } catch (error) {
      banner.show(error_text(error));
      return;
    }
    await warning.lock_or_ask(openFiles, {
      run: async () => {
        warning.close();
        await banner.show_failure_of(invoke('lock_all'));
        await link.reload();
      },
    });
  }

  return { add_folder_flow, lock_folder_flow, lock_all_flow };
}

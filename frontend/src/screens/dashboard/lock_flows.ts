// The flows that lock: "Add Folder" (whose first lock follows at once), "Lock Now" and "Lock All".  Each
// looks for files other programs hold open first, and asks before it locks while there are some.

import { error_text } from '../../lib/error_text';
import { BUSY_SENTENCE, busy_holder_words } from '../../lib/format';
import { last_path_component } from '../../lib/paths';
import { is_already_locked_refusal } from '../../lib/relock';
import { invoke, pick_folder, set_focus } from '../../shell';
import type { OpenFileHolder } from '../../shell/commands';
import type { Alive } from '../../ui/hooks';
import { ADD_LOCK_FAILED_MS, BANNER_CLEAR_MS, type Banner } from './banner_state';
import type { DashboardLink } from './dashboard_link';
import { release_focus } from './focus_keeper';
import type { OpenFilesWarning } from './open_files_warning';
import type { Progress } from './progress_state';
import type { Selection } from './selection_state';

/**
 * The first lock of a folder just added waits this long for another operation (a lock running, the
 * background relock or repair) to let go of the lock, asking again every FIRST_LOCK_RETRY_MS; a folder
 * left unlocked after it is locked by the program's relock loop.
 */
export const FIRST_LOCK_WAIT_MS = 10 * 60_000;
export const FIRST_LOCK_RETRY_MS = 1000;

const BUSY_REFUSAL = new RegExp(`^(?:IO error: )?${BUSY_SENTENCE.replace(/\./g, '\\.')}`);

/**
 * "Another ZUL operation is already running. “Docs” is locked as soon as ZUL has finished locking a
 * folder…": begun with the busy sentence, the banner shows it as information.
 */
export function first_lock_waiting_text(busyText: string, name: string): string {
  const words = busy_holder_words(busyText);
  return `${BUSY_SENTENCE} “${name}” is locked as soon as ZUL has finished ${words ?? 'it'}…`;
}

interface LockParts {
  alive: Alive;
  link: DashboardLink;
  banner: Banner;
  progress: Progress;
  selection: Selection;
  warning: OpenFilesWarning;
}

/** The three locking flows over the dashboard's parts. */
export function create_lock_flows({ alive, link, banner, progress, selection, warning }: LockParts) {
  /**
   * Locks folder `id`.  With `waitAs` (the first lock of a folder just added, named so) a busy refusal is
   * no failure: the banner says what the lock waits for and it asks again until the lock is free, for at
   * most FIRST_LOCK_WAIT_MS; a refusal because the folder is already locked (the relock loop got there
   * first) is no failure either.  Any other failure goes to `failed`.
   */
  async function lock_once_free(id: number, waitAs: string | null, failed: (error: unknown) => void): Promise<void> {
    const deadline = Date.now() + FIRST_LOCK_WAIT_MS;
    let waiting: string | null = null;
    for (;;) {
      try {
        await invoke('lock_folder', { folderId: id });
        break;
      } catch (error) {
        const text = error_text(error);
        if (waitAs !== null && BUSY_REFUSAL.test(text) && Date.now() < deadline && alive.current) {
          waiting = first_lock_waiting_text(text, waitAs);
          if (banner.text.peek() !== waiting) banner.show(waiting);
          await new Promise((wake) => setTimeout(wake, FIRST_LOCK_RETRY_MS));
          continue;
        }
        if (waitAs !== null && is_already_locked_refusal(text)) progress.remove(id);
        else failed(error);
        break;
      }
    }
    if (waiting !== null && banner.text.peek() === waiting) banner.clear();
  }

  /**
   * Looks for files other programs hold open in folder `id`, then locks it at once or once the warning's
   * "Lock Now" is chosen; the bar reads "Starting lock…" as the lock starts, a failure of either step goes
   * to `failed`, and after a lock the state is loaded again, also after a failed one (a lock that stopped
   * midway has changed the folder).  Going back from the warning removes the bar.  `waitAs`: see
   * lock_once_free.
   */
  async function check_and_lock(
    id: number,
    failed: (error: unknown) => void,
    waitAs: string | null = null,
  ): Promise<void> {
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
        await lock_once_free(id, waitAs, failed);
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
    // The user goes on with the folder just added, not with a second "Add Folder".
    release_focus();
    progress.starting(id);
    await link.reload();

    // The first lock renames and rewrites the files like any other: ask first when programs hold some open.
    await check_and_lock(
      id,
      (error) => {
        progress.remove(id);
        banner.show(`Folder added but lock failed: ${error_text(error)}`, ADD_LOCK_FAILED_MS, id);
      },
      last_path_component(path),
    );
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

// The dashboard's own state and the folder actions behind its buttons.  DashboardScreen creates one per
// mount (so selection, progress, banner and dialogs start afresh each time the dashboard is shown) and
// hands it the latest props on every render.

import { signal } from '@preact/signals';

import { error_text } from '../../lib/error_text';
import { AUTO_RELOCK_TICK_MS } from '../../lib/relock';
import { progress_step, STARTING_ENTRY, type FolderProgress } from '../../lib/progress';
import { invoke, listen, pick_folder, set_focus, type Unlisten } from '../../shell';
import type { AppStateView, FailureRecord, FolderView, OpenFileHolder } from '../../shell/commands';

/** The add flow's general failure text and the volume re-check's failure text leave after this time. */
export const BANNER_CLEAR_MS = 4000;
/** "Folder added but lock failed: …" leaves after this time. */
export const ADD_LOCK_FAILED_MS = 6000;
/** The length of the unlock that comes before a locked folder is removed from the list. */
export const REMOVE_UNLOCK_MINUTES = 1;
export const RECOVERED_TOAST_MS = 3000;

export const REMOVE_UNLOCK_FAILED =
  'Some files could not be unlocked. Resolve failures before removing this folder.';

/** What the dashboard is given by the root. */
export interface DashboardInputs {
  appState: AppStateView;
  /** Loads the state again; resolves when the load has ended and never rejects. */
  onRefresh: () => Promise<void>;
}

/** The lock that waits behind the open-files warning; `go_back` undoes what its flow prepared. */
export interface PendingLock {
  run: () => Promise<void>;
  go_back?: () => void;
}

export type DashboardState = ReturnType<typeof create_dashboard_state>;

export function create_dashboard_state(initial: DashboardInputs) {
  const selectedFolderId = signal<number | null>(null);
  const bannerText = signal('');
  const progressByFolder = signal<ReadonlyMap<number, FolderProgress>>(new Map());
  const failureDetails = signal<FailureRecord[]>([]);
  const failureDetailsOpen = signal(false);
  const confirmRemoveId = signal<number | null>(null);
  const unlockTarget = signal<FolderView | null>(null);
  const unlockAllOpen = signal(false);
  const openFilesWarning = signal<OpenFileHolder[] | null>(null);
  const pendingLock = signal<PendingLock | null>(null);
  const toastText = signal<string | null>(null);
  const volumeRecheckBusy = signal(false);
  const clockTick = signal(0);

  let inputs = initial;
  // The state the view has drawn last, and the flows waiting for a newer one.
  let shownState = initial.appState;
  const stateWaiters = new Set<() => void>();
  let stopped = false;

  // ---- the inputs

  /** Called by the view on every render with its current props. */
  function take_inputs(next: DashboardInputs): void {
    inputs = next;
    shownState = next.appState;
    for (const wake of stateWaiters) wake();
    stateWaiters.clear();
  }

  function folders(): FolderView[] {
    return inputs.appState.folders;
  }

  function folder_by_id(id: number | null): FolderView | undefined {
    return id === null ? undefined : folders().find((f) => f.id === id);
  }

  function selected_folder(): FolderView | undefined {
    return folder_by_id(selectedFolderId.peek());
  }

  function reload(): Promise<void> {
    return inputs.onRefresh();
  }

  /**
   * Reloads and waits until the view has drawn the reloaded state, so what follows reads it.  When the
   * view has not drawn a new state yet, the next drawing of any kind ends the wait (the one-second clock
   * draws at the latest a second later).
   */
  async function reload_and_take(): Promise<void> {
    const before = shownState;
    await inputs.onRefresh();
    if (shownState !== before || stopped) return;
    await new Promise<void>((wake) => stateWaiters.add(wake));
  }

  // ---- selection

  /** Selects a folder (or none); a change disarms the remove button. */
  function select(id: number | null): void {
    if (selectedFolderId.peek() === id) return;
    selectedFolderId.value = id;
    confirmRemoveId.value = null;
  }

  /** Nothing selected and folders listed: the first one becomes selected. */
  function apply_selection_rule(): void {
    const first = folders()[0];
    if (selectedFolderId.peek() === null && first !== undefined) select(first.id);
  }

  // ---- failure details of the selected partial-failure folder

  // Each look numbers its request, so the answer for an earlier selection never lands on a later one.
  let detailsRequest = 0;

  async function look_at_selected(): Promise<void> {
    const request = ++detailsRequest;
    const folder = selected_folder();
    if (!folder || folder.status !== 'partial_failure') {
      failureDetails.value = [];
      failureDetailsOpen.value = false;
      return;
    }
    let list: FailureRecord[];
    try {
      list = await invoke('describe_folder_failures', { folderId: folder.id });
    } catch {
      list = [];
    }
    if (request === detailsRequest) failureDetails.value = list;
  }

  function toggle_failure_details(): void {
    failureDetailsOpen.value = !failureDetailsOpen.peek();
  }

  // ---- the banner

  // Every write of the banner is numbered; a clearing timer clears only its own write, never a newer
  // text from another flow (even one with the same words).
  let bannerWrite = 0;
  const bannerTimers = new Set<ReturnType<typeof setTimeout>>();

  function set_banner(text: string, clearAfterMs?: number): void {
    const write = ++bannerWrite;
    bannerText.value = text;
    if (clearAfterMs === undefined || text === '') return;
    const timer = setTimeout(() => {
      bannerTimers.delete(timer);
      if (bannerWrite === write) bannerText.value = '';
    }, clearAfterMs);
    bannerTimers.add(timer);
  }

  // ---- progress entries

  function set_progress(id: number, entry: FolderProgress): void {
    const next = new Map(progressByFolder.peek());
    next.set(id, entry);
    progressByFolder.value = next;
  }

  function remove_progress(id: number): void {
    if (!progressByFolder.peek().has(id)) return;
    const next = new Map(progressByFolder.peek());
    next.delete(id);
    progressByFolder.value = next;
  }

  // Folders whose running operation has had its status reloaded once; the status line then says
  // "Locking…" or "Unlocking…" beside the bar instead of the status the operation is leaving.
  const statusReloaded = new Set<number>();

  function on_lock_progress(payload: unknown): void {
    const id = (payload as { folder_id?: unknown } | null)?.folder_id;
    const step = progress_step(typeof id === 'number' ? progressByFolder.peek().get(id) : undefined, payload);
    switch (step.kind) {
      case 'invalid':
        console.warn('[ZUL] lock-progress: missing folder_id', payload);
        return;
      case 'ignore':
        return;
      case 'set': {
        set_progress(step.folderId, step.entry);
        const status = folder_by_id(step.folderId)?.status;
        if (!statusReloaded.has(step.folderId) && status !== 'locking' && status !== 'unlocking') {
          statusReloaded.add(step.folderId);
          void reload();
        }
        return;
      }
      case 'finished':
        statusReloaded.delete(step.folderId);
        remove_progress(step.folderId);
        void reload();
        return;
    }
  }

  // ---- the open-files warning

  function ask_before_lock(openFiles: OpenFileHolder[], pending: PendingLock): void {
    const replaced = pendingLock.peek();
    if (replaced && replaced !== pending) replaced.go_back?.();
    openFilesWarning.value = openFiles;
    pendingLock.value = pending;
  }

  function close_open_files_warning(): void {
    openFilesWarning.value = null;
    pendingLock.value = null;
  }

  /** The warning's "Lock Now". */
  function confirm_open_files_warning(): Promise<void> {
    const pending = pendingLock.peek();
    return pending ? pending.run() : Promise.resolve();
  }

  /** The warning's "Go Back" (or Escape): nothing is locked. */
  function go_back_from_open_files_warning(): void {
    const pending = pendingLock.peek();
    close_open_files_warning();
    pending?.go_back?.();
  }

  // ---- the folder actions

  async function add_folder_flow(): Promise<void> {
    let path: string | null;
    try {
      path = await pick_folder();
    } catch (error) {
      set_banner(error_text(error), BANNER_CLEAR_MS);
      return;
    }
    set_focus().catch(() => {});
    if (path === null || path === '') return;
    let id: number;
    try {
      id = await invoke('add_folder', { path });
    } catch (error) {
      set_banner(error_text(error), BANNER_CLEAR_MS);
      return;
    }
    select(id);
    set_progress(id, STARTING_ENTRY);
    await reload();

    const lock_failed = (error: unknown): void => {
      remove_progress(id);
      set_banner(`Folder added but lock failed: ${error_text(error)}`, ADD_LOCK_FAILED_MS);
    };
    const lock = async (): Promise<void> => {
      close_open_files_warning();
      set_progress(id, STARTING_ENTRY);
      try {
        await invoke('lock_folder', { folderId: id });
      } catch (error) {
        lock_failed(error);
      }
      await reload();
    };
    // The first lock renames and rewrites the files like any other: ask first when programs hold some open.
    let openFiles: OpenFileHolder[];
    try {
      openFiles = await invoke('check_folder_open_files', { folderId: id });
    } catch (error) {
      lock_failed(error);
      return;
    }
    if (openFiles.length > 0) {
      ask_before_lock(openFiles, { run: lock, go_back: () => remove_progress(id) });
      return;
    }
    await lock();
  }

  async function lock_folder_flow(id: number): Promise<void> {
    // A second click (a double click) while this folder's lock is being asked for or runs does nothing.
    if (progressByFolder.peek().has(id)) return;
    set_banner('');
    // The button reads "Locking…" from the click on, also while the open files are looked for.
    set_progress(id, STARTING_ENTRY);
    let openFiles: OpenFileHolder[];
    try {
      openFiles = await invoke('check_folder_open_files', { folderId: id });
    } catch (error) {
      remove_progress(id);
      set_banner(error_text(error));
      return;
    }
    const lock = async (): Promise<void> => {
      close_open_files_warning();
      set_progress(id, STARTING_ENTRY);
      try {
        await invoke('lock_folder', { folderId: id });
      } catch (error) {
        remove_progress(id);
        set_banner(error_text(error));
      }
      // Also after a failure: a lock that stopped midway has changed the folder.
      await reload();
    };
    if (openFiles.length > 0) {
      ask_before_lock(openFiles, { run: lock, go_back: () => remove_progress(id) });
      return;
    }
    await lock();
  }

  async function lock_all_flow(): Promise<void> {
    set_banner('');
    let openFiles: OpenFileHolder[];
    try {
      openFiles = await invoke('check_open_files');
    } catch (error) {
      set_banner(error_text(error));
      return;
    }
    const lock = async (): Promise<void> => {
      close_open_files_warning();
      try {
        await invoke('lock_all');
      } catch (error) {
        set_banner(error_text(error));
      }
      await reload();
    };
    if (openFiles.length > 0) {
      ask_before_lock(openFiles, { run: lock });
      return;
    }
    await lock();
  }

  function open_unlock_dialog(folder: FolderView): void {
    unlockTarget.value = folder;
  }

  function open_unlock_all_dialog(): void {
    unlockAllOpen.value = true;
  }

  async function unlock_folder_flow(id: number, minutes: number): Promise<void> {
    unlockTarget.value = null;
    set_banner('');
    try {
      await invoke('unlock_folder', { folderId: id, durationMinutes: minutes });
    } catch (error) {
      console.error('[ZUL] unlock_folder threw:', error);
      set_banner(error_text(error));
    }
    await reload();
  }

  async function unlock_all_flow(minutes: number): Promise<void> {
    unlockAllOpen.value = false;
    set_banner('');
    try {
      await invoke('unlock_all', { durationMinutes: minutes });
    } catch (error) {
      set_banner(error_text(error));
    }
    await reload();
  }

  /** Two clicks on the same button: the first arms it, the second removes (unlocking a locked folder first). */
  async function remove_folder_flow(id: number): Promise<void> {
    if (confirmRemoveId.peek() !== id) {
      confirmRemoveId.value = id;
      return;
    }
    confirmRemoveId.value = null;
    set_banner('');
    if (folder_by_id(id)?.status === 'locked') {
      let status: string;
      try {
        status = (await invoke('unlock_folder', { folderId: id, durationMinutes: REMOVE_UNLOCK_MINUTES })).status;
      } catch (error) {
        set_banner(error_text(error));
        // An unlock that stopped midway has changed the folder: show what it left.
        await reload();
        return;
      }
      await reload();
      if (status !== 'unlocked') {
        set_banner(REMOVE_UNLOCK_FAILED);
        return;
      }
    }
    try {
      await invoke('remove_folder', { folderId: id });
    } catch (error) {
      set_banner(error_text(error));
      return;
    }
    await reload();
    // Cleared once the reloaded list is in, so the selection rule picks its first folder, not this one.
    if (selectedFolderId.peek() === id) select(null);
  }

  async function retry_failures_flow(id: number): Promise<void> {
    set_banner('');
    try {
      await invoke('retry_folder_failures', { folderId: id });
    } catch (error) {
      set_banner(error_text(error));
    }
    await reload_and_take();
    const folder = selected_folder();
    if (folder?.id !== id || folder.status !== 'partial_failure') return;
    const request = ++detailsRequest;
    try {
      const list = await invoke('describe_folder_failures', { folderId: id });
      if (request === detailsRequest) failureDetails.value = list;
    } catch (error) {
      set_banner(error_text(error));
    }
  }

  async function reveal_folder_flow(path: string): Promise<void> {
    try {
      await invoke('reveal_in_finder', { path });
    } catch (error) {
      set_banner(error_text(error));
    }
  }

  async function recheck_volume_flow(): Promise<void> {
    volumeRecheckBusy.value = true;
    try {
      await invoke('clear_volume_status_cache');
      await reload();
    } catch (error) {
      set_banner(error_text(error), BANNER_CLEAR_MS);
    } finally {
      volumeRecheckBusy.value = false;
    }
  }

  // ---- events and timers while the view is shown

  let toastTimer: ReturnType<typeof setTimeout> | null = null;

  function on_folder_healed(payload: unknown): void {
    toastText.value = `Recovered ${typeof payload === 'string' ? payload : 'Folder'}`;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toastTimer = null;
      toastText.value = null;
    }, RECOVERED_TOAST_MS);
  }

  /** Registers the listeners and starts the one-second clock; returns the function that stops them. */
  function start(): () => void {
    stopped = false;
    const subscriptions: Promise<Unlisten | null>[] = [
      listen('lock-progress', on_lock_progress),
      listen('folder-stats-updated', () => void reload()),
      listen('tray-lock-all', () => void reload()),
      listen('folder-healed', on_folder_healed),
    ].map((p) =>
      p.catch((error: unknown) => {
        console.error('Could not listen to an event:', error);
        return null;
      }),
    );
    // One timer serves every countdown on screen.
    const clock = setInterval(() => {
      clockTick.value = clockTick.peek() + 1;
    }, AUTO_RELOCK_TICK_MS);
    return () => {
      stopped = true;
      clearInterval(clock);
      if (toastTimer !== null) clearTimeout(toastTimer);
      toastTimer = null;
      for (const timer of bannerTimers) clearTimeout(timer);
      bannerTimers.clear();
      for (const wake of stateWaiters) wake();
      stateWaiters.clear();
      for (const s of subscriptions) void s.then((unlisten) => unlisten?.());
    };
  }

  return {
    selectedFolderId,
    bannerText,
    progressByFolder,
    failureDetails,
    failureDetailsOpen,
    confirmRemoveId,
    unlockTarget,
    unlockAllOpen,
    openFilesWarning,
    pendingLock,
    toastText,
    volumeRecheckBusy,
    clockTick,
    take_inputs,
    selected_folder,
    select,
    apply_selection_rule,
    look_at_selected,
    toggle_failure_details,
    set_banner,
    confirm_open_files_warning,
    go_back_from_open_files_warning,
    add_folder_flow,
    lock_folder_flow,
    lock_all_flow,
    open_unlock_dialog,
    open_unlock_all_dialog,
    close_unlock_dialog(): void {
      unlockTarget.value = null;
    },
    close_unlock_all_dialog(): void {
      unlockAllOpen.value = false;
    },
    unlock_folder_flow,
    unlock_all_flow,
    remove_folder_flow,
    retry_failures_flow,
    reveal_folder_flow,
    recheck_volume_flow,
    start,
  };
}

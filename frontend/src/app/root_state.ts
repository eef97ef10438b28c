// The root's state and flows: loading the application state, the view, the quit check, the automatic
// relock and the status bar's minute counter.  AppRoot draws it; the unit tests drive it through AppRoot.

import { computed, effect, signal } from '@preact/signals';

import { invoke, subscribe } from '../shell';
import type { AppStateView, OpenFileHolder } from '../shell/commands';
import { take_early_keys } from '../lib/early_keys';
import { error_text, load_error_text } from '../lib/error_text';
import { plain_busy_text } from '../lib/format';
import {
  AUTO_RELOCK_TICK_MS,
  STATUS_BAR_TICK_MS,
  TRANSITION_REPOLL_MS,
  auto_relock_error_text,
  is_already_locked_refusal,
  is_expired,
  next_relock_summary,
  relock_backoff_ms,
} from '../lib/relock';

export type AppViewState = 'loading' | 'onboarding' | 'auth' | 'dashboard' | 'settings';

export interface ExitScanState {
  unlockedCount: number;
  openFiles: OpenFileHolder[];
  scanError?: string;
  /** Folders being locked or unlocked at this moment, which the back end's count leaves out. */
  lockingCount?: number;
  unlockingCount?: number;
}

interface RelockBackoff {
  failures: number;
  notBeforeMs: number;
}

export type RootState = ReturnType<typeof create_root_state>;

export function create_root_state() {
  const view = signal<AppViewState>('loading');
  const appState = signal<AppStateView | null>(null);
  const databaseError = signal<string | null>(null);
  const dataDir = signal<string | null>(null);
  const exitScan = signal<ExitScanState | null>(null);
  const closeWarningOpen = signal(false);
  const uninstallOpen = signal(false);
  const relockingIds = signal<ReadonlySet<number>>(new Set());
  const autoRelockError = signal<string | null>(null);
  const minuteCounter = signal(0);
  // The uninstall removed the program's data: a load would open (and so create) the manifest again, so
  // none runs until the user has chosen a PIN anew.
  let dataRemoved = false;

  const relockSummary = computed(() => {
    void minuteCounter.value;
    return next_relock_summary(appState.value, Date.now());
  });

  const followUps = new Set<ReturnType<typeof setTimeout>>();
  // One relock pass at a time: a tick that finds the previous one still locking starts nothing.
  let relockPassRunning = false;
  const backoff = new Map<number, RelockBackoff>();
  let stopped = false;

  async function refresh_app_state(): Promise<void> {
    if (dataRemoved) return;
    let answer: AppStateView;
    try {
      answer = await invoke('get_app_state');
    } catch (error) {
      console.error('Failed to load app state:', error);
      if (view.value === 'loading') take_early_keys();
      databaseError.value = load_error_text(error);
      return;
    }
    appState.value = answer;
    databaseError.value = null;
    if (answer.is_setup_complete) {
      if (view.value === 'loading' || view.value === 'onboarding') view.value = 'auth';
    } else {
      // Keys typed while loading were meant for a lock screen that is not coming.
      if (view.value === 'loading') take_early_keys();
      view.value = 'onboarding';
    }
    if (!stopped && answer.folders.some((f) => f.status === 'locking' || f.status === 'unlocking')) {
      const timer = setTimeout(() => {
        followUps.delete(timer);
        void refresh_app_state();
      }, TRANSITION_REPOLL_MS);
      followUps.add(timer);
    }
  }

  function background_change(): void {
    if (view.value === 'dashboard' || view.value === 'settings' || view.value === 'auth') {
      void refresh_app_state();
    }
  }

  async function run_exit_scan(): Promise<void> {
    if (dataRemoved) {
      // With no data left there is nothing to lock or to check, and asking would create the data again.
      invoke('quit_now').catch((error: unknown) => console.error('Exit failed:', error));
      return;
    }
    let openFiles: OpenFileHolder[];
    let count: number;
    try {
      [openFiles, count] = await Promise.all([invoke('check_open_files'), invoke('get_unlocked_folder_count')]);
    } catch (error) {
      console.error('Exit scan failed, aborting quit:', error);
      exitScan.value = { unlockedCount: 0, openFiles: [], scanError: error_text(error) };
      return;
    }
    // A folder being locked or unlocked is not counted by the back end, but quitting would cut its
    // operation short: the dialog asks first, and says what is going on.
    const folders = appState.value?.folders ?? [];
    const lockingCount = folders.filter((f) => f.status === 'locking').length;
    const unlockingCount = folders.filter((f) => f.status === 'unlocking').length;
    if (count + lockingCount + unlockingCount === 0 && openFiles.length === 0) {
      try {
        await invoke('proceed_exit', { lockBeforeExit: false });
      } catch (error) {
        console.error('Exit failed:', error);
      }
      return;
    }
    exitScan.value = {
      unlockedCount: count,
      openFiles,
      ...(lockingCount > 0 && { lockingCount }),
      ...(unlockingCount > 0 && { unlockingCount }),
    };
  }

  function set_relocking(id: number, on: boolean): void {
    const next = new Set(relockingIds.value);
    if (on) next.add(id);
    else next.delete(id);
    relockingIds.value = next;
  }

  async function auto_relock_tick(): Promise<void> {
    const state = appState.value;
    if (!state || (view.value !== 'dashboard' && view.value !== 'settings')) return;
    if (relockPassRunning) return;
    const nowMs = Date.now();
    const nowSeconds = nowMs / 1000;
    // A folder that is no longer run out (locked, or unlocked again) starts afresh next time.
    for (const f of state.folders) if (!is_expired(f, nowSeconds)) backoff.delete(f.id);
    const targets = state.folders.filter((f) => {
      if (!is_expired(f, nowSeconds) || relockingIds.value.has(f.id)) return false;
      // An offline volume cannot be locked; the back end's loop takes it once the volume answers.
      if (f.volume_offline) return false;
      const wait = backoff.get(f.id);
      return !wait || nowMs >= wait.notBeforeMs;
    });
    if (targets.length === 0) return;
    relockPassRunning = true;
    try {
      for (const folder of targets) {
        if (stopped) return;
        set_relocking(folder.id, true);
        try {
          await invoke('lock_folder', { folderId: folder.id });
          backoff.delete(folder.id);
          autoRelockError.value = null;
          await refresh_app_state();
        } catch (error) {
          const text = error_text(error);
          console.error('Auto-relock failed:', error);
          await refresh_app_state();
          if (is_already_locked_refusal(text)) {
            backoff.delete(folder.id);
            autoRelockError.value = null;
          } else {
            const failures = (backoff.get(folder.id)?.failures ?? 0) + 1;
            backoff.set(folder.id, { failures, notBeforeMs: Date.now() + relock_backoff_ms(failures) });
            autoRelockError.value = auto_relock_error_text(folder.display_name, plain_busy_text(text));
          }
        } finally {
          set_relocking(folder.id, false);
        }
      }
    } finally {
      relockPassRunning = false;
    }
  }

  /** Everything that runs once the root has been drawn; returns the function that stops it all. */
  function start(): () => void {
    invoke('get_data_dir').then(
      (dir) => {
        dataDir.value = dir;
      },
      () => {},
    );
    const subscriptions = [
      subscribe('close-requested', () => void run_exit_scan()),
      subscribe('startup-recovery-complete', background_change),
      subscribe('folder-relocked', background_change),
      subscribe('folder-state-changed', background_change),
      subscribe('window-close-warning', () => {
        closeWarningOpen.value = true;
      }),
    ];
    invoke('is_startup_recovery_done').then(
      (done) => {
        if (done === true) background_change();
      },
      () => {},
    );
    // What changed while the window was away (a drive unplugged, a folder deleted by hand) shows at once.
    window.addEventListener('focus', background_change);
    const tick = setInterval(() => void auto_relock_tick(), AUTO_RELOCK_TICK_MS);

    let minuteTimer: ReturnType<typeof setInterval> | null = null;
    const stopMinutes = effect(() => {
      const active = relockSummary.value !== null;
      if (active && minuteTimer === null) {
        minuteTimer = setInterval(() => {
          minuteCounter.value = minuteCounter.peek() + 1;
        }, STATUS_BAR_TICK_MS);
      } else if (!active && minuteTimer !== null) {
        clearInterval(minuteTimer);
        minuteTimer = null;
      }
    });

    return () => {
      stopped = true;
      window.removeEventListener('focus', background_change);
      clearInterval(tick);
      stopMinutes();
      if (minuteTimer !== null) clearInterval(minuteTimer);
      for (const timer of followUps) clearTimeout(timer);
      followUps.clear();
      for (const unsubscribe of subscriptions) unsubscribe();
    };
  }

  return {
    view,
    appState,
    databaseError,
    dataDir,
    exitScan,
    closeWarningOpen,
    uninstallOpen,
    relockingIds,
    autoRelockError,
    minuteCounter,
    relockSummary,
    refresh_app_state,
    run_exit_scan,
    auto_relock_tick,
    start,
    onComplete(): void {
      dataRemoved = false;
      view.value = 'auth';
      void refresh_app_state();
    },
    onAuthenticated(): void {
      view.value = 'dashboard';
      void refresh_app_state();
    },
    onRefresh(): Promise<void> {
      return refresh_app_state();
    },
    openSettings(): void {
      view.value = 'settings';
    },
    closeSettings(): void {
      view.value = 'dashboard';
    },
    clearAutoRelockError(): void {
      autoRelockError.value = null;
    },
    requestUninstall(): void {
      uninstallOpen.value = true;
    },
    cancelUninstall(): void {
      uninstallOpen.value = false;
      if (dataRemoved) {
        // Nothing is stored any more: the one way on is to set the program up again.
        appState.value = null;
        exitScan.value = null;
        view.value = 'onboarding';
      }
    },
    uninstallDataRemoved(): void {
      dataRemoved = true;
    },
    closeWarningDone(): void {
      closeWarningOpen.value = false;
      void refresh_app_state();
    },
    lockAndQuit(): void {
      invoke('proceed_exit', { lockBeforeExit: true }).catch((e: unknown) => console.error('Exit failed:', e));
    },
    quitWithoutLocking(): void {
      invoke('proceed_exit', { lockBeforeExit: false }).catch((e: unknown) => console.error('Exit failed:', e));
    },
    cancelExitScan(): void {
      exitScan.value = null;
    },
  };
}

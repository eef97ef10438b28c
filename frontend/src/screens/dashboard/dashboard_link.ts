// What every flow of the dashboard reads of what the root gives it: the folders as last drawn, the reload,
// and the wait until a reloaded state has been drawn.

import type { AppStateView, FolderView } from '../../shell/commands';
import type { Alive, Latest } from '../../ui/hooks';

/** What the dashboard is given by the root. */
export interface DashboardInputs {
  appState: AppStateView;
  /** Loads the state again; resolves when the load has ended and never rejects. */
  onRefresh: () => Promise<void>;
}

export type DashboardLink = ReturnType<typeof create_dashboard_link>;

/** The link to the root for one showing of the dashboard; `props` are the latest the dashboard was given. */
export function create_dashboard_link(props: Latest<DashboardInputs>, alive: Alive) {
  // The state the view has drawn last, and the flows waiting for a newer one.
  let shownState = props.current.appState;
  const stateWaiters = new Set<() => void>();

  function wake_waiters(): void {
    for (const wake of stateWaiters) wake();
    stateWaiters.clear();
  }

  /** Called by the view on every drawing with the state it draws. */
  function drawn(state: AppStateView): void {
    shownState = state;
    wake_waiters();
  }

  function folders(): FolderView[] {
    return props.current.appState.folders;
  }

  function folder_by_id(id: number | null): FolderView | undefined {
    return id === null ? undefined : folders().find((f) => f.id === id);
  }

  function reload(): Promise<void> {
    return props.current.onRefresh();
  }

  /**
   * Reloads and waits until the view has drawn the reloaded state, so what follows reads it.  When the
   * view has not drawn a new state yet, the next drawing of any kind ends the wait (the one-second clock
   * draws at the latest a second later).
   */
  async function reload_and_take(): Promise<void> {
    const before = shownState;
    await props.current.onRefresh();
    if (shownState !== before || !alive.current) return;
    await new Promise<void>((wake) => stateWaiters.add(wake));
  }

  /** The dashboard goes: no flow waits for a drawing any more. */
  function end(): void {
    wake_waiters();
  }

  return { drawn, folders, folder_by_id, reload, reload_and_take, end };
}

// The dashboard: the folders, their state and their actions.  (Stand-in until the screen is built.)

import type { AppStateView } from '../shell/commands';

export interface DashboardScreenProps {
  appState: AppStateView;
  /** Loads the state again; resolves when the load has ended and never rejects. */
  onRefresh: () => Promise<void>;
  openSettings: () => void;
  /** Folders the automatic relock is locking right now ("Relocking…"). */
  relockingIds: ReadonlySet<number>;
  autoRelockError: string | null;
  onClearAutoRelockError: () => void;
}

export function DashboardScreen({ appState, relockingIds, autoRelockError }: DashboardScreenProps) {
  return (
    <div class="screen backdrop-solid" data-screen="dashboard">
      <div class="titlebar drag-region" data-zul-drag-region />
      <p class="placeholder-text">Dashboard</p>
      {autoRelockError !== null && <p role="alert">{autoRelockError}</p>}
      <ul>
        {appState.folders.map((f) => (
          <li key={f.id} data-folder-id={f.id}>
            {f.display_name} · {relockingIds.has(f.id) ? 'Relocking…' : f.status}
          </li>
        ))}
      </ul>
    </div>
  );
}

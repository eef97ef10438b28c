// The dashboard: the folder list, the selected folder's card with its actions, the banners, the unlock
// dialog, the open-files warning and the recovery toast.

import { useEffect, useLayoutEffect } from 'preact/hooks';

import { ExitScanDialog } from '../dialogs/ExitScanDialog';
import { UnlockDialog } from '../dialogs/UnlockDialog';
import { is_busy_message } from '../lib/format';
import type { AppStateView } from '../shell/commands';
import { create_dashboard_state, type DashboardState } from './dashboard/dashboard_state';
import { FolderDetailCard } from './dashboard/FolderDetailCard';
import { FolderSidebar } from './dashboard/FolderSidebar';
import { keep_dashboard_focus } from './dashboard/focus_keeper';
import { use_component_state } from '../ui/hooks';
import { FolderIcon, FolderPlusIcon, GearIcon, InfoCircleIcon, PlusIcon } from '../ui/icons';
import { RecoveredToast } from './dashboard/RecoveredToast';
import './dashboard/dashboard.css';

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

const NO_OPEN_FILES_ACTION = (): void => {};

function MessageBanner({ text }: { text: string }) {
  if (is_busy_message(text)) {
    return (
      <div class="dash-banner banner-info animate-fade-in" role="status" aria-live="polite" data-testid="banner">
        <InfoCircleIcon class="dash-banner-icon" />
        <span>{text}</span>
      </div>
    );
  }
  return (
    <div class="dash-banner dash-banner-error animate-fade-in" role="alert" aria-live="assertive" data-testid="banner">
      <span>{text}</span>
    </div>
  );
}

function EmptyState({ dash, hasFolders }: { dash: DashboardState; hasFolders: boolean }) {
  if (!hasFolders) {
    return (
      <div class="dash-empty animate-fade-in" data-testid="empty-first-folder">
        <div class="dash-empty-tile">
          <FolderPlusIcon size={32} stroke={1} />
        </div>
        <p class="dash-empty-title">Add your first folder</p>
        <p class="dash-empty-text">
          Pick any folder on your computer. When it is locked, ZUL conceals its contents and hides it from view.
        </p>
        <button type="button" class="dash-accent-button dash-empty-button" onClick={() => void dash.lock.add_folder_flow()}>
          <PlusIcon />
          <span>Add Folder</span>
        </button>
      </div>
    );
  }
  return (
    <div class="dash-empty animate-fade-in" data-testid="empty-no-selection">
      <div class="dash-empty-tile">
        <FolderIcon size={32} stroke={1} />
      </div>
      <p class="dash-empty-none label-secondary">No folder selected</p>
      <p class="dash-empty-hint">Select a folder from the sidebar</p>
    </div>
  );
}

export function DashboardScreen(props: DashboardScreenProps) {
  const dash = use_component_state(props, create_dashboard_state);
  const { selection, lock, unlock, card } = dash;
  dash.link.drawn(props.appState);
  useEffect(() => dash.start(), [dash]);

  const { appState, relockingIds } = props;
  const selectedId = selection.selectedFolderId.value;
  // Nothing selected while folders are listed: the first one becomes selected.
  useLayoutEffect(() => selection.apply_selection_rule(), [dash, appState, selectedId]);
  // A new selection, or a reloaded state, looks again at the failures of a partial-failure folder.
  useEffect(() => void selection.look_at_selected(), [dash, appState, selectedId]);
  // After every drawing: a focus left with nothing (its control gone or disabled) goes where the user
  // would go next.
  useEffect(() => keep_dashboard_focus(dash.root.current));

  void dash.clockTick.value; // countdowns are worked out again every second
  const nowMs = Date.now();
  const folders = appState.folders;
  const selected = folders.find((f) => f.id === selectedId);
  const progress = dash.progress.byFolder.value;
  const banner = dash.banner.text.value;
  const unlockTarget = unlock.unlockTarget.value;
  const openFiles = dash.warning.openFiles.value;
  const toast = dash.toast.text.value;
  const defaultDuration = appState.settings.default_unlock_minutes;

  return (
    <div class="screen dash-screen" data-screen="dashboard" ref={dash.root}>
      <FolderSidebar
        folders={folders}
        selectedId={selectedId}
        relockingIds={relockingIds}
        progressByFolder={progress}
        nowMs={nowMs}
        onSelect={selection.select}
        onLockAll={() => void lock.lock_all_flow()}
        onUnlockAll={() => unlock.show_unlock_all_dialog(true)}
        onAddFolder={() => void lock.add_folder_flow()}
      />
      <section class="dash-main backdrop-solid">
        <header class="titlebar drag-region dash-header" data-zul-drag-region>
          <span class="dash-header-name">{selected?.display_name ?? ''}</span>
          <button
            type="button"
            class="no-drag dash-gear"
            title="Settings"
            aria-label="Open Settings"
            onClick={props.openSettings}
          >
            <GearIcon />
          </button>
        </header>
        {banner !== '' && <MessageBanner text={banner} />}
        {props.autoRelockError !== null && (
          <div class="dash-banner dash-banner-error animate-fade-in" role="alert" data-testid="auto-relock-banner">
            <span class="dash-banner-grow">{props.autoRelockError}</span>
            <button type="button" class="dash-banner-dismiss" aria-label="Dismiss" onClick={props.onClearAutoRelockError}>
              ×
            </button>
          </div>
        )}
        <div class="dash-content">
          {selected ? (
            <FolderDetailCard
              folder={selected}
              progress={progress.get(selected.id)}
              relocking={relockingIds.has(selected.id)}
              nowMs={nowMs}
              failureDetails={selection.failureDetails.value}
              failureDetailsOpen={selection.failureDetailsOpen.value}
              removeArmed={selection.confirmRemoveId.value === selected.id}
              volumeRecheckBusy={card.volumeRecheckBusy.value}
              onUnlock={() => unlock.show_unlock_dialog(selected)}
              onLock={() => void lock.lock_folder_flow(selected.id)}
              onRemove={() => void dash.remove.remove_folder_flow(selected.id)}
              onRetryFailures={() => void card.retry_failures_flow(selected.id)}
              onReveal={() => void card.reveal_folder_flow(selected.path)}
              onRecheckVolume={() => void card.recheck_volume_flow()}
              onToggleDetails={selection.toggle_failure_details}
            />
          ) : (
            <EmptyState dash={dash} hasFolders={folders.length > 0} />
          )}
        </div>
      </section>
      {unlockTarget && (
        <UnlockDialog
          folder={unlockTarget}
          defaultDuration={defaultDuration}
          onUnlock={(id, minutes) => (id === null ? undefined : unlock.unlock_folder_flow(id, minutes))}
          onCancel={() => unlock.show_unlock_dialog(null)}
        />
      )}
      {unlock.unlockAllOpen.value && (
        <UnlockDialog
          folder={{ id: null, display_name: 'All Folders' }}
          defaultDuration={defaultDuration}
          onUnlock={(_id, minutes) => unlock.unlock_all_flow(minutes)}
          onCancel={() => unlock.show_unlock_all_dialog(false)}
        />
      )}
      {openFiles && (
        <ExitScanDialog
          unlockedCount={0}
          openFiles={openFiles}
          scanError={undefined}
          onLockAndQuit={dash.warning.confirm}
          onQuitWithoutLocking={NO_OPEN_FILES_ACTION}
          onCancel={dash.warning.go_back}
        />
      )}
      {toast !== null && <RecoveredToast text={toast} />}
    </div>
  );
}

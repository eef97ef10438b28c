// The one root component: the view, the database error screen, the status bar and the global dialogs.

import { useEffect } from 'preact/hooks';

import { CloseWarningDialog } from '../dialogs/CloseWarningDialog';
import { ExitScanDialog } from '../dialogs/ExitScanDialog';
import { UninstallDialog } from '../dialogs/UninstallDialog';
import { DashboardScreen } from '../screens/DashboardScreen';
import { LockScreen } from '../screens/LockScreen';
import { OnboardingScreen } from '../screens/OnboardingScreen';
import { SettingsScreen } from '../screens/SettingsScreen';
import { DatabaseErrorScreen } from './DatabaseErrorScreen';
import { LoadingScreen } from './LoadingScreen';
import { use_created } from '../ui/hooks';
import { StatusBar } from './StatusBar';
import { create_root_state, type RootState } from './root_state';

export function make_root(): RootState {
  const root = create_root_state();
  // The first load starts before anything is drawn.
  void root.refresh_app_state();
  return root;
}

function ViewScreen({ root }: { root: RootState }) {
  const state = root.appState.value;
  switch (root.view.value) {
    case 'loading':
      return <LoadingScreen />;
    case 'onboarding':
      return <OnboardingScreen onComplete={root.onComplete} />;
    case 'auth':
      return <LockScreen onAuthenticated={root.onAuthenticated} touchidEnabled={state?.settings.touchid_enabled ?? false} />;
    case 'dashboard':
      return state ? (
        <DashboardScreen
          appState={state}
          onRefresh={root.onRefresh}
          openSettings={root.openSettings}
          relockingIds={root.relockingIds.value}
          autoRelockError={root.autoRelockError.value}
          onClearAutoRelockError={root.clearAutoRelockError}
        />
      ) : null;
    case 'settings':
      return state ? (
        <SettingsScreen
          appState={state}
          onClose={root.closeSettings}
          onRefresh={root.onRefresh}
          onRequestUninstall={root.requestUninstall}
        />
      ) : null;
  }
}

/** `root` lets a test hold the root's state; the page creates its own. */
export function AppRoot(props: { root?: RootState }) {
  const root = use_created(() => props.root ?? make_root());
  useEffect(() => root.start(), [root]);

  const view = root.view.value;
  const databaseError = root.databaseError.value;
  const exitScan = root.exitScan.value;
  return (
    <>
      <div class="app-column">
        <main class="view-area">
          {databaseError !== null ? (
            <DatabaseErrorScreen error={databaseError} dataDir={root.dataDir.value} />
          ) : (
            <ViewScreen root={root} />
          )}
        </main>
        {(view === 'dashboard' || view === 'settings') && <StatusBar summary={root.relockSummary.value} />}
      </div>
      {root.closeWarningOpen.value && <CloseWarningDialog onDone={root.closeWarningDone} />}
      {exitScan && (
        <ExitScanDialog
          unlockedCount={exitScan.unlockedCount}
          openFiles={exitScan.openFiles}
          scanError={exitScan.scanError}
          lockingCount={exitScan.lockingCount ?? 0}
          unlockingCount={exitScan.unlockingCount ?? 0}
          onLockAndQuit={root.lockAndQuit}
          onQuitWithoutLocking={root.quitWithoutLocking}
          onCancel={root.cancelExitScan}
        />
      )}
      {root.uninstallOpen.value && <UninstallDialog onCancel={root.cancelUninstall} onDataRemoved={root.uninstallDataRemoved} />}
    </>
  );
}

// Test doubles of the unlock and exit-scan dialogs: they show what the dashboard passed and offer its
// callbacks as plain buttons, so the dashboard's tests do not depend on the dialogs' own behaviour.

import type { ExitScanDialogProps } from '../../src/dialogs/ExitScanDialog';
import type { UnlockDialogProps } from '../../src/dialogs/UnlockDialog';

export function UnlockDialog(p: UnlockDialogProps) {
  return (
    <div
      data-testid="unlock-dialog"
      data-folder-id={String(p.folder.id)}
      data-name={p.folder.display_name}
      data-default={String(p.defaultDuration)}
    >
      {[15, 60, 120].map((m) => (
        <button key={m} type="button" onClick={() => void p.onUnlock(p.folder.id, m)}>
          {`Unlock ${m}`}
        </button>
      ))}
      <button type="button" onClick={p.onCancel}>
        Cancel unlock
      </button>
    </div>
  );
}

export function ExitScanDialog(p: ExitScanDialogProps) {
  return (
    <div
      data-testid="exit-scan-dialog"
      data-unlocked={String(p.unlockedCount)}
      data-open-files={JSON.stringify(p.openFiles)}
      data-scan-error={String(p.scanError ?? '')}
    >
      <button type="button" onClick={() => void p.onLockAndQuit?.()}>
        Lock Now
      </button>
      <button type="button" onClick={p.onCancel}>
        Go Back
      </button>
    </div>
  );
}

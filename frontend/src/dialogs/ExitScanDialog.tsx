// The quit check's question: unlocked folders and open files.  (Stand-in until the dialog is built.)

import type { OpenFileHolder } from '../shell/commands';

export interface ExitScanDialogProps {
  unlockedCount: number;
  openFiles: OpenFileHolder[];
  scanError: string | undefined;
  onLockAndQuit: () => void;
  onQuitWithoutLocking: () => void;
  onCancel: () => void;
}

export function ExitScanDialog({ unlockedCount, openFiles, scanError, onCancel }: ExitScanDialogProps) {
  return (
    <div class="modal-overlay layer-100" data-dialog="exit-scan">
      <div class="modal-panel" role="dialog" aria-modal="true">
        <p data-testid="exit-scan-summary">
          {scanError !== undefined ? scanError : `${unlockedCount} unlocked, ${openFiles.length} open`}
        </p>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

// Asked when the window is closed with folders unlocked.  (Stand-in until the dialog is built.)

export interface CloseWarningDialogProps {
  onDone: () => void;
}

export function CloseWarningDialog({ onDone }: CloseWarningDialogProps) {
  return (
    <div class="modal-overlay layer-100" data-dialog="close-warning">
      <div class="modal-panel" role="dialog" aria-modal="true">
        <button type="button" onClick={onDone}>
          Close
        </button>
      </div>
    </div>
  );
}

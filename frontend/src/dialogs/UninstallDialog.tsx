// Preparing to uninstall.  (Stand-in until the dialog is built.)

export interface UninstallDialogProps {
  onCancel: () => void;
}

export function UninstallDialog({ onCancel }: UninstallDialogProps) {
  return (
    <div class="modal-overlay layer-100" data-dialog="uninstall">
      <div class="modal-panel" role="dialog" aria-modal="true">
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

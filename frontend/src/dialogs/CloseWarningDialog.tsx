// Asked when the window is closed while folders are unlocked: lock them and hide, keep the window, or
// hide and leave them unlocked.

import { useEffect, useRef, useState } from 'preact/hooks';

import { error_text } from '../lib/error_text';
import { invoke } from '../shell';
import { AlertLine } from '../ui/AlertLine';
import './dialogs.css';
import './close_warning_dialog.css';
import { use_dialog_layer } from './layer';

export interface CloseWarningDialogProps {
  onDone?: () => void;
}

export function CloseWarningDialog({ onDone }: CloseWarningDialogProps) {
  const [closeBusy, setCloseBusy] = useState(false);
  const [closeError, setCloseError] = useState('');
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const done = () => onDone?.();
  const panel = use_dialog_layer<HTMLDivElement>({ level: 100, onEscape: done });

  async function lock_and_close(): Promise<void> {
    setCloseBusy(true);
    setCloseError('');
    try {
      await invoke('relock_all_for_close');
      await hide();
      done();
    } catch (error) {
      console.error('Close relock failed:', error);
      if (mounted.current) setCloseError(`Couldn't lock before closing: ${error_text(error)}`);
    } finally {
      if (mounted.current) setCloseBusy(false);
    }
  }

  async function hide(): Promise<void> {
    try {
      await invoke('hide_main_window');
    } catch (error) {
      console.error('Could not hide the window:', error);
    }
  }

  return (
    <div
      class="modal-overlay layer-100"
      role="dialog"
      aria-modal="true"
      aria-labelledby="close-warning-title"
      data-dialog="close-warning"
    >
      <div class="modal-panel dialog-panel close-warning-panel" ref={panel} tabIndex={-1}>
        <h2 id="close-warning-title" class="close-warning-title">
          Folders are still unlocked
        </h2>
        <p class="dialog-text-sm dialog-relaxed close-warning-text">
          Closing ZUL hides the window, but ZUL keeps running and will relock folders when their sessions expire. You
          can lock them now before closing.
        </p>
        <AlertLine class="close-warning-error" text={closeError} />
        <div class="close-warning-buttons">
          <button
            type="button"
            class="close-warning-btn close-warning-primary"
            data-default
            disabled={closeBusy}
            onClick={() => void lock_and_close()}
          >
            {closeBusy ? 'Locking…' : 'Lock & Close'}
          </button>
          <button type="button" class="close-warning-btn close-warning-keep" disabled={closeBusy} onClick={done}>
            Keep Open
          </button>
          <button
            type="button"
            class="close-warning-btn close-warning-leave"
            disabled={closeBusy}
            onClick={() => void hide().then(done)}
          >
            Close Without Locking
          </button>
        </div>
      </div>
    </div>
  );
}

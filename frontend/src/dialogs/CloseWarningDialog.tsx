// Asked when the window is closed while folders are unlocked: lock them and hide, keep the window, or
// hide and leave them unlocked.

import { signal } from '@preact/signals';

import { error_text } from '../lib/error_text';
import { invoke } from '../shell';
import { AlertLine } from '../ui/AlertLine';
import './dialogs.css';
import './close_warning_dialog.css';
import { use_component_state, use_dialog_layer, type Alive, type Latest } from '../ui/hooks';

export interface CloseWarningDialogProps {
  onDone?: () => void;
}

/** "Lock & Close" (its wait and its failure) and the hiding of the window that every choice ends with. */
function create_close_warning_state(props: Latest<CloseWarningDialogProps>, alive: Alive) {
  const closeBusy = signal(false);
  const closeError = signal('');
  const done = () => props.current.onDone?.();

  async function hide(): Promise<void> {
    try {
      await invoke('hide_main_window');
    } catch (error) {
      console.error('Could not hide the window:', error);
    }
  }

  async function lock_and_close(): Promise<void> {
    closeBusy.value = true;
    closeError.value = '';
    try {
      await invoke('relock_all_for_close');
      await hide();
      done();
    } catch (error) {
      console.error('Close relock failed:', error);
      if (alive.current) closeError.value = `Couldn't lock before closing: ${error_text(error)}`;
    } finally {
      if (alive.current) closeBusy.value = false;
    }
  }

  return { closeBusy, closeError, done, hide, lock_and_close };
}

export function CloseWarningDialog(props: CloseWarningDialogProps) {
  const s = use_component_state(props, create_close_warning_state);
  const { done } = s;
  const panel = use_dialog_layer<HTMLDivElement>({ level: 100, onEscape: done });
  const closeBusy = s.closeBusy.value;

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
        <AlertLine class="close-warning-error" text={s.closeError.value} />
        <div class="close-warning-buttons">
          <button
            type="button"
            class="close-warning-btn close-warning-primary"
            data-default
            disabled={closeBusy}
            onClick={() => void s.lock_and_close()}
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
            onClick={() => void s.hide().then(done)}
          >
            Close Without Locking
          </button>
        </div>
      </div>
    </div>
  );
}

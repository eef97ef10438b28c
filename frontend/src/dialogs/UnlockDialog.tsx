// How long to unlock a folder, or every locked folder ("All Folders", id null).

import { signal } from '@preact/signals';

import './dialogs.css';
import './unlock_dialog.css';
import { use_component_state, use_dialog_layer, type Alive, type Latest } from '../ui/hooks';

export const UNLOCK_DURATIONS = [
  { label: '15 min', minutes: 15 },
  { label: '1 hour', minutes: 60 },
  { label: '2 hours', minutes: 120 },
] as const;

/** Used when the settings hold no default (0 or missing). */
export const FALLBACK_UNLOCK_MINUTES = 120;

export interface UnlockTarget {
  id: number | null;
  display_name: string;
}

export interface UnlockDialogProps {
  folder: UnlockTarget;
  /** The settings' `default_unlock_minutes`; read once, when the dialog opens. */
  defaultDuration?: number;
  onUnlock: (folderId: number | null, minutes: number) => void | Promise<void>;
  onCancel: () => void;
}

/** The chosen duration (the default at first) and the unlock it starts, which the dialog's button waits for. */
function create_unlock_dialog_state(props: Latest<UnlockDialogProps>, alive: Alive) {
  const { defaultDuration } = props.current;
  const selected = signal(defaultDuration ? defaultDuration : FALLBACK_UNLOCK_MINUTES);
  const busy = signal(false);

  async function unlock(): Promise<void> {
    busy.value = true;
    try {
      await props.current.onUnlock(props.current.folder.id, selected.peek());
    } catch (error) {
      console.error('Unlock failed:', error);
    } finally {
      if (alive.current) busy.value = false;
    }
  }

  return { selected, busy, unlock };
}

export function UnlockDialog(props: UnlockDialogProps) {
  const { folder, onCancel } = props;
  const s = use_component_state(props, create_unlock_dialog_state);
  const panel = use_dialog_layer<HTMLDivElement>({ level: 50, onEscape: onCancel });
  const selected = s.selected.value;
  const busy = s.busy.value;

  return (
    <div class="modal-overlay layer-50" data-dialog="unlock">
      <button type="button" class="dialog-overlay-button" aria-label="Cancel unlock" tabIndex={-1} onClick={onCancel} />
      <div
        class="modal-panel dialog-panel dialog-overlay-content unlock-dialog-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby="unlock-dialog-title"
        ref={panel}
        tabIndex={-1}
      >
        <h2 id="unlock-dialog-title" class="dialog-title">
          {folder.id === null ? 'Unlock All Folders' : 'Unlock Folder'}
        </h2>
        {folder.id !== null && <p class="dialog-text-sm unlock-dialog-name">{folder.display_name}</p>}
        <p class="unlock-dialog-caption">Duration</p>
        <div class="unlock-dialog-grid">
          {UNLOCK_DURATIONS.map((d) => (
            <button
              key={d.minutes}
              type="button"
              class={`unlock-dialog-duration${d.minutes === selected ? ' selected' : ''}`}
              aria-pressed={d.minutes === selected}
              onClick={() => {
                s.selected.value = d.minutes;
              }}
            >
              {d.label}
            </button>
          ))}
        </div>
        <div class="unlock-dialog-actions">
          <button type="button" class="dialog-btn dialog-btn-grouped" onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button"
            class="dialog-btn dialog-btn-accent"
            data-default
            disabled={busy}
            onClick={() => void s.unlock()}
          >
            {busy ? 'Unlocking…' : 'Unlock'}
          </button>
        </div>
      </div>
    </div>
  );
}

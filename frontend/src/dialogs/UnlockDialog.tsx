// How long to unlock a folder, or every locked folder ("All Folders", id null).

import { useEffect, useRef, useState } from 'preact/hooks';

import './dialogs.css';
import './unlock_dialog.css';
import { use_dialog_layer } from './layer';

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

export function UnlockDialog({ folder, defaultDuration, onUnlock, onCancel }: UnlockDialogProps) {
  const [selected, setSelected] = useState(() => (defaultDuration ? defaultDuration : FALLBACK_UNLOCK_MINUTES));
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const panel = use_dialog_layer<HTMLDivElement>({ level: 50, onEscape: onCancel });

  async function unlock(): Promise<void> {
    setBusy(true);
    try {
      await onUnlock(folder.id, selected);
    } catch (error) {
      console.error('Unlock failed:', error);
    } finally {
      if (mounted.current) setBusy(false);
    }
  }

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
          Unlock Folder
        </h2>
        <p class="dialog-text-sm unlock-dialog-name">{folder.display_name}</p>
        <p class="unlock-dialog-caption">Duration</p>
        <div class="unlock-dialog-grid">
          {UNLOCK_DURATIONS.map((d) => (
            <button
              key={d.minutes}
              type="button"
              class={`unlock-dialog-duration${d.minutes === selected ? ' selected' : ''}`}
              aria-pressed={d.minutes === selected}
              onClick={() => setSelected(d.minutes)}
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
            onClick={() => void unlock()}
          >
            {busy ? 'Unlocking…' : 'Unlock'}
          </button>
        </div>
      </div>
    </div>
  );
}

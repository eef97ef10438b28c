// Asks how long a folder (or every locked folder) stays unlocked.  (Stand-in until the dialog is built.)

import { useState } from 'preact/hooks';

export interface UnlockDialogProps {
  /** The folder to unlock; id null and the name "All Folders" for unlock all. */
  folder: { id: number | null; display_name: string };
  /** Minutes selected at the start: the setting default_unlock_minutes. */
  defaultDuration: number;
  onUnlock: (folderId: number | null, minutes: number) => void | Promise<void>;
  onCancel: () => void;
}

const DURATIONS = [
  { label: '15 min', minutes: 15 },
  { label: '1 hour', minutes: 60 },
  { label: '2 hours', minutes: 120 },
] as const;

export function UnlockDialog({ folder, defaultDuration, onUnlock, onCancel }: UnlockDialogProps) {
  const [minutes, setMinutes] = useState(defaultDuration || 120);
  return (
    <div class="modal-overlay layer-50" data-dialog="unlock">
      <div class="modal-panel" role="dialog" aria-modal="true">
        <p>{folder.display_name}</p>
        {DURATIONS.map((d) => (
          <button key={d.minutes} type="button" aria-pressed={d.minutes === minutes} onClick={() => setMinutes(d.minutes)}>
            {d.label}
          </button>
        ))}
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" onClick={() => void onUnlock(folder.id, minutes)}>
          Unlock
        </button>
      </div>
    </div>
  );
}

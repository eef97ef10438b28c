// The short notice that start-up recovery has repaired a folder (the program's "folder-healed" event).

import { timed_value } from '../../ui/timed_value';

export const RECOVERED_TOAST_MS = 3000;

/** The notice's text, shown for a while after each heal (the last name of a burst). */
export function create_recovered_toast() {
  const shown = timed_value<string | null>(null, RECOVERED_TOAST_MS);

  function on_folder_healed(name: string): void {
    // The payload is the program's JSON: one that is not a text reads "Folder".
    shown.show(`Recovered ${typeof name === 'string' ? name : 'Folder'}`);
  }

  return { text: shown.value, on_folder_healed, end: shown.end };
}

export function RecoveredToast({ text }: { text: string }) {
  return (
    <div class="dash-toast layer-110 shadow-elevated animate-fade-in" role="status">
      <span class="dash-toast-check">✓</span>
      <span class="dash-toast-text">{text}</span>
    </div>
  );
}

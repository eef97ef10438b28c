// The short notice that start-up recovery has repaired a folder (the program's "folder-healed" event).

import { signal } from '@preact/signals';

export const RECOVERED_TOAST_MS = 3000;

export type RecoveredToastState = ReturnType<typeof create_recovered_toast>;

/** The notice's text, shown for a while after each heal (the last name of a burst). */
export function create_recovered_toast() {
  const text = signal<string | null>(null);
  let timer: ReturnType<typeof setTimeout> | null = null;

  function on_folder_healed(name: string): void {
    // The payload is the program's JSON: one that is not a text reads "Folder".
    text.value = `Recovered ${typeof name === 'string' ? name : 'Folder'}`;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      text.value = null;
    }, RECOVERED_TOAST_MS);
  }

  /** The dashboard goes: the notice's timer with it. */
  function end(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  return { text, on_folder_healed, end };
}

export function RecoveredToast({ text }: { text: string }) {
  return (
    <div class="dash-toast layer-110 shadow-elevated animate-fade-in" role="status">
      <span class="dash-toast-check">✓</span>
      <span class="dash-toast-text">{text}</span>
    </div>
  );
}

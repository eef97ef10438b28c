// Keys typed before any field can take them (while the page still loads its state): kept, so a PIN typed
// at once is neither lost nor cut into a "Wrong PIN", and handed to the lock screen's field when it opens.

export interface EarlyKeys {
  text: string;
  /** Enter was pressed after the text. */
  enter: boolean;
}

let kept: EarlyKeys = { text: '', enter: false };
let recording = false;

function on_key(event: KeyboardEvent): void {
  const target = event.target as HTMLElement | null;
  // A focused field, button or link takes its own keys.
  if (target && target !== document.body && target !== document.documentElement) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key === 'Enter') {
    if (kept.text !== '') kept = { ...kept, enter: true };
  } else if (event.key === 'Backspace') {
    kept = { text: kept.text.slice(0, -1), enter: false };
  } else if (event.key.length === 1 && !kept.enter) {
    kept = { text: kept.text + event.key, enter: false };
  } else {
    return;
  }
  event.preventDefault();
}

/** Starts keeping the keys typed where no control has the focus. */
export function start_early_keys(): void {
  if (recording) return;
  recording = true;
  kept = { text: '', enter: false };
  window.addEventListener('keydown', on_key, true);
}

/** Ends the keeping and answers what was kept (nothing when it never started). */
export function take_early_keys(): EarlyKeys {
  const taken = kept;
  kept = { text: '', enter: false };
  if (recording) {
    recording = false;
    window.removeEventListener('keydown', on_key, true);
  }
  return taken;
}

// Where the keyboard focus goes once the control that held it is gone: a click on "Unlock" whose card
// turns into "Lock Now", a removed folder, a lock screen replaced by the dashboard.  Left on the page's
// body, the focus would make the next Tab start from the top and Enter do nothing.

import { dialog_open } from '../../dialogs/layer';

/**
 * The control a user would use next in the dashboard `root`: the selected folder's main button, else its
 * row, else the first enabled button of the content (the empty state's "Add Folder").
 */
export function next_control(root: HTMLElement): HTMLElement | null {
  // Only the first: while it is disabled ("Locking…") the next one may be the remove button.
  const main = root.querySelector<HTMLButtonElement>('[data-testid="folder-card"] .dash-actions button');
  if (main && !main.disabled) return main;
  return (
    root.querySelector<HTMLElement>('.dash-row-selected') ??
    root.querySelector<HTMLElement>('.dash-content button:not([disabled])')
  );
}

// The control this keeper last gave the focus to: while the focus is still there and a better one
// appears (the row held it while the card had no button, during an unlock), the focus moves on to that.
let placed: HTMLElement | null = null;

/**
 * Gives the focus to next_control when nothing (or a disabled button) holds it, or when it rests where
 * this keeper put it and next_control is now another; a dialog keeps its own focus.
 */
export function keep_dashboard_focus(root: HTMLElement | null): void {
  if (!root || dialog_open()) return;
  const active = document.activeElement;
  const held =
    active !== null &&
    active !== document.body &&
    active.isConnected &&
    !(active instanceof HTMLButtonElement && active.disabled);
  const next = next_control(root);
  if (held && !(active === placed && next !== null && next !== active)) return;
  next?.focus();
  placed = next;
}

/**
 * Hands the focus back to the keeper, which places it at the next drawing: the control that holds it has
 * done its part ("Add Folder", once the folder it added is the selected one).
 */
export function release_focus(): void {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) active.blur();
}

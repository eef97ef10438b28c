// The keyboard of every modal dialog: one stack of open layers, so that only the top-most one hears
// Escape, Tab stays inside it, it takes the focus when it opens and gives it back when it goes.  A dialog
// joins the stack through use_dialog_layer (ui/hooks).  With no dialog open, Tab runs round the page
// without a stop outside it.

/** The element behind a dialog's panel, once drawn. */
export interface PanelRef {
  readonly current: HTMLElement | null;
}

interface Layer {
  panel: PanelRef;
  /** Stacking level of its overlay: a higher level lies on top, then the later in the page. */
  level: number;
  escape: () => void;
}

const layers = new Set<Layer>();
let listening = false;

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function top_layer(): Layer | null {
  let top: Layer | null = null;
  for (const layer of layers) {
    if (!layer.panel.current) continue;
    if (
      top === null ||
      layer.level > top.level ||
      (layer.level === top.level &&
        top.panel.current!.compareDocumentPosition(layer.panel.current) & Node.DOCUMENT_POSITION_FOLLOWING)
    ) {
      top = layer;
    }
  }
  return top;
}

/** True while any dialog is open: a screen's own keys (Escape) then belong to the dialog. */
export function dialog_open(): boolean {
  return top_layer() !== null;
}

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

/** The dialog's default choice (marked `data-default`), else its first control, else the panel itself. */
function focus_default(panel: HTMLElement): void {
  const target =
    panel.querySelector<HTMLElement>('[data-default]:not([disabled])') ?? focusables(panel)[0] ?? panel;
  target.focus();
}

/**
 * Tab, also as X delivers Shift+Tab: its key symbol ISO_Left_Tab reaches the page as the key
 * "Unidentified", while the physical key still reads "Tab".
 */
export function is_tab(event: KeyboardEvent): boolean {
  return event.key === 'Tab' || event.code === 'Tab';
}

function shown(el: HTMLElement): boolean {
  return el.getClientRects().length > 0;
}

/**
 * Tab with no dialog open: the browser's own order, except at its ends, where it would leave the page
 * (a stop on nothing the user can see) before it comes back: there it wraps to the other end.
 */
function cycle_page(event: KeyboardEvent): void {
  const list = focusables(document.body).filter(shown);
  if (list.length === 0) return;
  const active = document.activeElement;
  const first = list[0]!;
  const last = list[list.length - 1]!;
  const nowhere = active === null || active === document.body || !active.isConnected;
  let target: HTMLElement | null = null;
  if (event.shiftKey && (nowhere || active === first)) target = last;
  else if (!event.shiftKey && (nowhere || active === last)) target = first;
  if (target === null) return;
  event.preventDefault();
  target.focus();
}

function on_key(event: KeyboardEvent): void {
  const top = top_layer();
  const panel = top?.panel.current;
  if (!top || !panel) {
    if (is_tab(event) && !event.defaultPrevented) cycle_page(event);
    return;
  }
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopImmediatePropagation();
    top.escape();
    return;
  }
  if (!is_tab(event)) return;
  const list = focusables(panel);
  event.preventDefault();
  if (list.length === 0) {
    panel.focus();
    return;
  }
  const at = list.indexOf(document.activeElement as HTMLElement);
  const next = at === -1 ? (event.shiftKey ? list.length - 1 : 0) : (at + (event.shiftKey ? -1 : 1) + list.length) % list.length;
  list[next]!.focus();
}

// Focus that leaves the top-most dialog (a screen below focusing its own field) is brought back.
function on_focus_in(event: FocusEvent): void {
  const panel = top_layer()?.panel.current;
  if (panel && event.target instanceof Node && !panel.contains(event.target)) focus_default(panel);
}

/** Starts hearing the keys, once; opening a dialog does it too. */
export function listen_for_keys(): void {
  if (listening) return;
  listening = true;
  // Capture, so a dialog hears its keys before any screen's own window listener.
  window.addEventListener('keydown', on_key, true);
  document.addEventListener('focusin', on_focus_in, true);
}

/**
 * Puts a panel on the stack (it hears Escape through `escape` while it is the top-most); answers the
 * function that takes it off again and gives the focus back where it was when the panel opened.
 */
export function open_layer(panel: PanelRef, level: number, escape: () => void): () => void {
  listen_for_keys();
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const layer: Layer = { panel, level, escape };
  layers.add(layer);
  return () => {
    layers.delete(layer);
    const next = top_layer()?.panel.current;
    // A layer below the top-most one that closes leaves the focus where the user has it, in the top one.
    if (next && next.contains(document.activeElement)) return;
    if (next && !(before && next.contains(before))) focus_default(next);
    else if (before && before.isConnected) before.focus();
  };
}

/** The panel, when it is the top-most, gives the focus to its default choice (its content changed). */
export function refocus_default(panel: PanelRef): void {
  const el = panel.current;
  if (el && top_layer()?.panel === panel) focus_default(el);
}

/** A control that is disabled while it has the focus drops it; the top-most panel then keeps it, so keys stay there. */
export function keep_focus(panel: PanelRef): void {
  const el = panel.current;
  if (el && top_layer()?.panel === panel && !el.contains(document.activeElement)) el.focus();
}

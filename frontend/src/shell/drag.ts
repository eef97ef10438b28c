// The window drag strip: a left press on an element marked data-zul-drag-region (on the element itself,
// not on one inside it) moves the window; a double press toggles maximized size.

import { start_dragging, toggle_maximize } from './index';

export const DRAG_REGION_ATTRIBUTE = 'data-zul-drag-region';

export function on_drag_press(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target;
  if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
  if (event.detail > 2) return;
  event.preventDefault();
  const action = event.detail === 2 ? toggle_maximize() : start_dragging();
  action.catch((error: unknown) => console.error('Window drag failed:', error));
}

/** Installs the handler on the document; returns the function that removes it. */
export function install_drag_handler(doc: Document = document): () => void {
  doc.addEventListener('mousedown', on_drag_press);
  return () => doc.removeEventListener('mousedown', on_drag_press);
}

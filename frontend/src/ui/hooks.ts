// The page's hooks, all of them.  A component keeps its state in signals that a factory of its own makes
// (`create_<name>_state`), once, through use_component_state; the factory reads the latest props and the
// component's life through what it is given, so no component mirrors its state or props in refs.

import { createRef, type RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { dialog_open, keep_focus, open_layer, refocus_default } from '../dialogs/layer';
import { subscribe, type EventName, type Events } from '../shell';

/** Read at any time: true until the component goes. */
export interface Alive {
  readonly current: boolean;
}

/** Read at any time: what the component was given at its latest drawing. */
export interface Latest<T> {
  readonly current: T;
}

/** A flag that turns false when the component goes, so answers arriving later change nothing. */
export function use_alive(): Alive {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

/** The value given at the latest drawing, for code that runs later (after an answer, on a key). */
export function use_latest<T>(value: T): Latest<T> {
  const latest = useRef(value);
  latest.current = value;
  return latest;
}

/** What `make` answers at the first drawing, kept for the component's whole life. */
export function use_created<S>(make: () => S): S {
  const [made] = useState(make);
  return made;
}

/**
 * The component's state: `create` runs once, at the first drawing, with the component's latest props and
 * its life flag, and what it answers (signals and the flows that change them) is kept for the component's
 * whole life.
 */
export function use_component_state<P, S>(props: P, create: (props: Latest<P>, alive: Alive) => S): S {
  const latest = use_latest(props);
  const alive = use_alive();
  return use_created(() => create(latest, alive));
}

/** Listens to one of the program's events while the component is shown; `handler` is the latest given. */
export function use_event<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
  failure?: string,
): void {
  const latest = use_latest(handler);
  useEffect(() => subscribe(event, (payload) => latest.current(payload), failure), []);
}

/** Escape on the window while no dialog is open (an open dialog takes it for itself: one key closes one layer). */
export function use_escape(handler: () => void): void {
  const latest = use_latest(handler);
  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !dialog_open()) latest.current();
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, []);
}

export interface DialogLayerOptions {
  /** The overlay's stacking level (50 for the unlock dialog, 100 for the others). */
  level: number;
  /** What Escape does while this dialog is the top-most; undefined: Escape does nothing, below included. */
  onEscape?: (() => void) | undefined;
  /** The focus moves to the default choice again whenever this changes (a dialog that changes its content). */
  focusKey?: unknown;
}

/**
 * Makes the element behind the returned ref a modal layer: it takes the focus when it opens, keeps Tab
 * inside itself, hears Escape only while it is the top-most, and gives the focus back where it was when it
 * goes.  Its default choice is the control marked `data-default` (Enter on it, focused, confirms it).
 */
export function use_dialog_layer<T extends HTMLElement>({ level, onEscape, focusKey }: DialogLayerOptions): RefObject<T> {
  const panel = use_created(() => createRef<T>());
  const escape = use_latest(onEscape);
  useEffect(() => open_layer(panel, level, () => escape.current?.()), []);
  useEffect(() => refocus_default(panel), [focusKey]);
  useEffect(() => keep_focus(panel));
  return panel;
}

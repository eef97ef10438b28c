// A value shown for a while: a shake after a wrong PIN, a revealed PIN, a notice.

import { signal } from '@preact/signals';

/** A signal at `rest`; `show` sets it and restarts the wait, after `ms` of which it is `rest` again. */
export function timed_value<T>(rest: T, ms: number) {
  const value = signal<T>(rest);
  let timer: ReturnType<typeof setTimeout> | null = null;

  function show(next: T): void {
    value.value = next;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      value.value = rest;
    }, ms);
  }

  /** Its owner goes: the wait ends, the value stays as it is. */
  function end(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  return { value, show, end };
}

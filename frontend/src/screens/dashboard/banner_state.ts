// The dashboard's message line: the failures and refusals of its flows, some of them for a while only.

import { signal } from '@preact/signals';

import { error_text } from '../../lib/error_text';
import { plain_busy_text } from '../../lib/format';

/** The add flow's general failure text and the volume re-check's failure text leave after this time. */
export const BANNER_CLEAR_MS = 4000;
/** "Folder added but lock failed: …" leaves after this time. */
export const ADD_LOCK_FAILED_MS = 6000;

export type Banner = ReturnType<typeof create_banner>;

/**
 * The message line; `show` with a time clears it after that time unless another text came since.  A text
 * about one folder names it (`about`), so it goes when another folder is selected.  A busy refusal's holder
 * details are shown in plain words (plain_busy_text).
 */
export function create_banner() {
  const text = signal('');
  const about = signal<number | null>(null);
  // Every write of the banner is numbered; a clearing timer clears only its own write, never a newer
  // text from another flow (even one with the same words).
  let lastWrite = 0;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  function show(next: string, clearAfterMs?: number, folderId: number | null = null): void {
    const write = ++lastWrite;
    text.value = plain_busy_text(next);
    about.value = next === '' ? null : folderId;
    if (clearAfterMs === undefined || next === '') return;
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (lastWrite === write) text.value = '';
    }, clearAfterMs);
    timers.add(timer);
  }

  /** Empties the line (a flow starting afresh). */
  function clear(): void {
    show('');
  }

  /** Folder `id` is now the one shown: a text about another folder goes. */
  function shown_folder(id: number | null): void {
    const folder = about.peek();
    if (folder !== null && folder !== id) clear();
  }

  /**
   * Waits for a flow's command; a failure shows its text (for `clearAfterMs`, when given; about `folderId`,
   * when given) and ends there.
   */
  async function show_failure_of(
    command: Promise<unknown>,
    clearAfterMs?: number,
    folderId: number | null = null,
  ): Promise<void> {
    try {
      await command;
    } catch (error) {
      show(error_text(error), clearAfterMs, folderId);
    }
  }

  /** The dashboard goes: no timer is left. */
  function end(): void {
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
  }

  return { text, about, show, clear, shown_folder, show_failure_of, end };
}

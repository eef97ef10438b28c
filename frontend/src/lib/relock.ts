// Pure rules of the automatic relock and of the status bar's summary.

import type { AppStateView, FolderView } from '../shell/commands';

export const TRANSITION_REPOLL_MS = 3000;
export const AUTO_RELOCK_TICK_MS = 1000;
export const STATUS_BAR_TICK_MS = 60000;
/** The longest wait between two automatic relocks of a folder that keeps failing. */
export const AUTO_RELOCK_MAX_BACKOFF_MS = 60000;

export interface RelockSummary {
  count: number;
  minutes: number | null;
}

function has_session(folder: FolderView): folder is FolderView & { session_expires_at: number } {
  return folder.session_expires_at !== null && folder.session_expires_at !== 0;
}

/**
 * Whether a folder counts as unlocked, by the rule the program counts them with for the quit question and
 * the close warning: "unlocked" (with a session or none: the relock loop locks a folder left without one),
 * or a partial failure that reads as unlocked and has a session.  One that reads as not found, or as
 * locked, is not unlocked.
 */
export function counts_as_unlocked(folder: FolderView): boolean {
  if (folder.status === 'unlocked') return true;
  return folder.status === 'partial_failure' && folder.partial_target === 'unlocked' && has_session(folder);
}

/** "{count} unlocked — next relock in {minutes}m", as data: the minutes from the earliest session among them; none without a loaded state or an unlocked folder. */
export function next_relock_summary(state: AppStateView | null, nowMs: number): RelockSummary | null {
  if (!state) return null;
  const unlocked = state.folders.filter(counts_as_unlocked);
  if (unlocked.length === 0) return null;
  const ends = unlocked.filter(has_session).map((f) => f.session_expires_at);
  if (ends.length === 0) return { count: unlocked.length, minutes: null };
  const remaining = Math.min(...ends) * 1000 - nowMs;
  const minutes = remaining > 0 ? Math.max(1, Math.ceil(remaining / 60000)) : null;
  return { count: unlocked.length, minutes };
}

/** A folder whose unlock has run out: "unlocked", a session end set and not after now (seconds). */
export function is_expired(folder: FolderView, nowSeconds: number): boolean {
  return folder.status === 'unlocked' && has_session(folder) && folder.session_expires_at <= nowSeconds;
}

const REFUSAL = /Cannot lock folder .*status is '(?:locked|locking)'/;

/** The lock engine's refusal of a folder that is already locked or being locked (someone else took it). */
export function is_already_locked_refusal(text: string): boolean {
  return REFUSAL.test(text);
}

/** The wait after `failures` failed relocks in a row: 2 s, 4 s, 8 s ... at most a minute. */
export function relock_backoff_ms(failures: number): number {
  if (failures <= 0) return 0;
  return Math.min(AUTO_RELOCK_MAX_BACKOFF_MS, AUTO_RELOCK_TICK_MS * 2 ** failures);
}

export function auto_relock_error_text(displayName: string, error: string): string {
  return `Auto-relock of "${displayName}" failed: ${error}`;
}

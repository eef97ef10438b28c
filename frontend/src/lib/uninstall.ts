// Pure rules of the uninstall preparation: stage labels, the progress figures and the advice.

export type UninstallPhase = 'confirm' | 'working' | 'done' | 'done-with-failures' | 'error';

/** The shortest time the progress stays up before a report replaces it. */
export const UNINSTALL_MIN_WORKING_MS = 800;

export const UNINSTALL_STAGE_LABELS: Readonly<Record<string, string>> = {
  'removing-watchdog': 'Removing scheduled tasks',
  'restoring-files': 'Restoring files',
  'wiping-data': 'Wiping ZUL data',
};

/** Where the preparation stands: its stage, and the files restored of how many. */
export interface UninstallProgress {
  stage: string;
  index: number;
  total: number;
}

export const UNINSTALL_START: UninstallProgress = { stage: 'starting', index: 0, total: 0 };

/**
 * The progress after one "uninstall-progress" payload, whose shape is checked (it is the program's JSON):
 * one without a stage changes nothing, and only "restoring-files" carries the counts it has.
 */
export function uninstall_progress_step(previous: UninstallProgress, payload: unknown): UninstallProgress {
  const p = (payload ?? {}) as { stage?: unknown; index?: unknown; total?: unknown };
  if (typeof p.stage !== 'string' || p.stage === '') return previous;
  const next = { ...previous, stage: p.stage };
  if (p.stage === 'restoring-files') {
    if (typeof p.index === 'number') next.index = p.index;
    if (typeof p.total === 'number') next.total = p.total;
  }
  return next;
}

export function stage_label(stage: string): string {
  return Object.hasOwn(UNINSTALL_STAGE_LABELS, stage) ? (UNINSTALL_STAGE_LABELS[stage] as string) : 'Starting…';
}

/** index / total as a whole percentage (halves upwards); 0 without a total. */
export function progress_percent(index: number, total: number): number {
  return total > 0 ? Math.round((index / total) * 100) : 0;
}

export function counter_line(stage: string, index: number, total: number): string {
  return stage === 'restoring-files' && total > 0 ? `${index} / ${total} files` : 'Please wait…';
}

export const ADVICE_UNLOCK_FOLDERS =
  "One or more folders couldn't be unlocked before ZUL data was removed. Unlock each folder manually from the Dashboard, then run Prepare to Uninstall again.";
export const ADVICE_TRY_AGAIN = 'Close this dialog and try again from Settings → Troubleshooting.';

/** The advice under a failed preparation: about folders when the error mentions them, else try again. */
export function uninstall_advice(error: string): string {
  return /unlock|relock|folder/i.test(error) ? ADVICE_UNLOCK_FOLDERS : ADVICE_TRY_AGAIN;
}

/** The line over the folders a stopped preparation unlocked, which lock again after the default session. */
export function relock_note(minutes: number): string {
  const span = minutes === 1 ? '1 minute' : `${minutes} minutes`;
  return `These folders were unlocked while preparing and lock again in ${span}:`;
}

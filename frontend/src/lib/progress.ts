// Progress of the operations running on folders, as the "lock-progress" events report it.

/** Progress of one running operation on one folder. */
export interface FolderProgress {
  current: number;
  total: number;
  /** A pulsing full bar and `label` (or "Working…") in place of a count. */
  indeterminate: boolean;
  label?: string;
}

/** What the lock flows show from just before they ask for the lock until its "started" event. */
export const STARTING_ENTRY: FolderProgress = Object.freeze({
  current: 0,
  total: 0,
  indeterminate: true,
  label: 'Starting lock…',
});

export type ProgressStep =
  | { kind: 'set'; folderId: number; entry: FolderProgress }
  | { kind: 'finished'; folderId: number }
  | { kind: 'ignore' }
  | { kind: 'invalid' };

function int_or_zero(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/**
 * What one "lock-progress" payload does to the folder's entry (`previous` is its entry now, if any):
 * a new entry, the end of the operation, nothing (an unknown stage) or a payload without a folder id.
 */
export function progress_step(previous: FolderProgress | undefined, payload: unknown): ProgressStep {
  const p = (payload !== null && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  const folderId = p.folder_id;
  if (typeof folderId !== 'number') return { kind: 'invalid' };
  switch (p.stage) {
    case 'started':
      return { kind: 'set', folderId, entry: { current: 0, total: int_or_zero(p.total), indeterminate: false } };
    case 'processing':
      return {
        kind: 'set',
        folderId,
        entry: {
          current: Math.max(previous?.current ?? 0, int_or_zero(p.index)),
          total: int_or_zero(p.total),
          indeterminate: false,
        },
      };
    case 'renaming_folders':
      return {
        kind: 'set',
        folderId,
        entry: {
          current: previous?.current ?? 0,
          total: previous?.total ?? 0,
          indeterminate: true,
          label: 'Renaming folders…',
        },
      };
    case 'retrying':
      return { kind: 'set', folderId, entry: { current: 0, total: 0, indeterminate: true, label: 'Retrying…' } };
    case 'finished':
      return { kind: 'finished', folderId };
    default:
      return { kind: 'ignore' };
  }
}

/** The text under a progress bar: the label while indeterminate, else "{current} / {total} files". */
export function progress_text(entry: FolderProgress): string {
  if (entry.indeterminate) return entry.label ?? 'Working…';
  return `${entry.current} / ${entry.total} files`;
}

/** The sidebar row's second line for a running operation: as progress_text, without the word "files". */
export function progress_subline(entry: FolderProgress): string {
  if (entry.indeterminate) return entry.label ?? 'Working…';
  return `${entry.current} / ${entry.total}`;
}

/** The width of the bar in percent: round(current / total × 100), 0 when total is 0. */
export function progress_percent(entry: FolderProgress): number {
  if (entry.total === 0) return 0;
  return Math.round((entry.current / entry.total) * 100);
}

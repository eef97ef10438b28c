// Words and numbers the dashboard shows for a folder: countdowns, sizes, status words and marks, the
// partial-failure summary and the failure phases.

import type { FailureOperation, FolderView } from '../shell/commands';

type Target = FolderView['partial_target'];

/** Time left until `expiresAt` (Unix seconds): "1h 5m", "2m 3s", "59s", "Expired"; "" when there is none. */
export function format_remaining(expiresAt: number | null | undefined, nowMs: number): string {
  if (expiresAt === null || expiresAt === undefined || expiresAt === 0) return '';
  const remainingMs = expiresAt * 1000 - nowMs;
  if (remainingMs <= 0) return 'Expired';
  const s = Math.floor(remainingMs / 1000);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${seconds}s`;
  return `${seconds}s`;
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** A byte count in binary units: one decimal below 10 ("1.5 KB"), whole numbers from 10 on ("10 KB"). */
export function format_size(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || bytes === 0) return '0 B';
  let k = Math.floor(Math.log(bytes) / Math.log(1024));
  // The logarithms round near the unit boundaries (1024^5 - 1 comes out as 5): settle k exactly.
  if (k > 0 && 1024 ** k > bytes) k -= 1;
  else if (1024 ** (k + 1) <= bytes) k += 1;
  // Sizes of 1024 TB and more stay in TB.
  k = Math.max(0, Math.min(k, SIZE_UNITS.length - 1));
  const value = bytes / 1024 ** k;
  const text = value < 10 ? (Math.round(value * 10) / 10).toFixed(1) : String(Math.round(value));
  return `${text} ${SIZE_UNITS[k]}`;
}

/** The status word of a folder. */
export function status_label(status: string, partialTarget: Target): string {
  switch (status) {
    case 'locked':
      return 'Locked';
    case 'unlocked':
      return 'Unlocked';
    case 'locking':
      return 'Locking…';
    case 'unlocking':
      return 'Unlocking…';
    case 'recovery_required':
      return 'Recovery Needed';
    case 'partial_failure':
      if (partialTarget === 'locked') return 'Locked';
      if (partialTarget === 'unlocked') return 'Unlocked';
      if (partialTarget === 'not_found') return 'Not Found';
      return 'Partial';
    default:
      return status;
  }
}

export type StatusDotClass =
  | 'dot-green'
  | 'dot-orange'
  | 'dot-blue'
  | 'dot-red'
  | 'dot-yellow'
  | 'dot-green dot-ring'
  | 'dot-orange dot-ring';

/** The colour classes of a folder's status mark (a yellow ring for a partial failure with a known direction). */
export function status_dot_class(status: string, partialTarget: Target): StatusDotClass {
  switch (status) {
    case 'locked':
      return 'dot-green';
    case 'unlocked':
      return 'dot-orange';
    case 'locking':
    case 'unlocking':
      return 'dot-blue';
    case 'recovery_required':
      return 'dot-red';
    case 'partial_failure':
      if (partialTarget === 'locked') return 'dot-green dot-ring';
      if (partialTarget === 'unlocked') return 'dot-orange dot-ring';
      return 'dot-yellow';
    default:
      return 'dot-blue';
  }
}

/** The round mark: a locked folder, or a partial failure that points to locked; every other mark is square. */
export function status_mark_is_round(status: string, partialTarget: Target): boolean {
  return status === 'locked' || (status === 'partial_failure' && partialTarget === 'locked');
}

/** What a partial failure means for the user, by the direction the folder's disk state points to. */
export function failure_summary(partialTarget: Target, count: number | null | undefined): string {
  const n = count ?? 0;
  if (partialTarget === 'locked') {
    return n === 1 ? '1 file inside is still readable' : `${n} files inside are still readable`;
  }
  if (partialTarget === 'unlocked') {
    return n === 1 ? "1 file couldn't be restored" : `${n} files couldn't be restored`;
  }
  if (partialTarget === 'not_found') return 'The folder was not found — see details';
  if (n === 1) return '1 file needs attention';
  if (n === 0) return 'Some files need attention — retry to see details';
  return `${n} files need attention`;
}

export const PHASE_LABELS: Readonly<Record<string, string>> = {
  rename_files: 'renaming files',
  flip_headers: 'encoding file contents',
  rename_dirs: 'renaming folders',
  rename_root: 'renaming the folder root',
  set_hidden: 'marking folder hidden',
  remove_hidden: 'removing hidden flag',
  locate_folder: 'finding the folder',
};

/** The words of a failure's phase; a phase the table does not name is shown as it is. */
export function phase_words(phase: string): string {
  return Object.hasOwn(PHASE_LABELS, phase) ? (PHASE_LABELS[phase] as string) : phase;
}

/** True for a failure of a lock, its directory pass ("LOCK") included: those draw in the lock's colour. */
export function is_lock_failure(operation: FailureOperation): boolean {
  return operation === 'lock' || operation === 'LOCK';
}

/** "12 files, 1 folder", "1 file"; null while the folder has not been counted. */
export function contents_text(fileCount: number | null, dirCount: number | null): string | null {
  if (fileCount === null) return null;
  let text = fileCount === 1 ? '1 file' : `${fileCount} files`;
  if (dirCount !== null && dirCount > 0) text += dirCount === 1 ? ', 1 folder' : `, ${dirCount} folders`;
  return text;
}

/** "1 file failed", "3 files failed". */
export function failed_count_text(count: number): string {
  return count === 1 ? '1 file failed' : `${count} files failed`;
}

/** The sentence with which the back end refuses an operation while another one holds its lock. */
export const BUSY_SENTENCE = 'Another ZUL operation is already running.';

/** A busy refusal passed on bare: the dashboard shows it as information, not as an error. */
export function is_busy_message(text: string): boolean {
  return text.startsWith(BUSY_SENTENCE);
}

/** What the holder of the operation lock is doing, by the operation name the back end records. */
const HOLDER_WORDS: Readonly<Record<string, string>> = {
  lock: 'locking a folder',
  unlock: 'unlocking a folder',
  lock_all: 'locking all folders',
  unlock_all: 'unlocking all folders',
  remove: 'removing a folder',
  recover: 'checking a folder',
  relock_expired: 'locking folders whose time ran out',
  relock_all: 'locking the unlocked folders',
  uninstall: 'uninstalling',
  resume_lock_all: 'finishing an interrupted Lock All',
  resume_unlock_all: 'finishing an interrupted Unlock All',
};

// The busy refusal with the holder's details: its operation, folder id, process id and start time.
const BUSY_DETAIL =
  /Another ZUL operation is already running\. (?:Current holder: ([a-z_]+)(?: folder -?\d+)?(?: by pid \d+ since [0-9][0-9T:.+\-Z]*?)?\.(?=$|\s|;)|Please wait for it to finish\.)/;

/** What a person is told of another operation while it runs, e.g. "locking a folder"; null when unknown. */
export function busy_holder_words(text: string): string | null {
  const match = BUSY_DETAIL.exec(text);
  const operation = match?.[1];
  return operation !== undefined ? (HOLDER_WORDS[operation] ?? null) : null;
}

/** "ZUL is locking all folders." for a busy text whose holder is known, else the busy sentence alone. */
export function busy_holder_sentence(text: string): string {
  const words = busy_holder_words(text);
  return words !== null ? `ZUL is ${words}.` : BUSY_SENTENCE;
}

/**
 * `text` with a busy refusal's holder details (process id, start time, folder id: nothing a person can act
 * on) put in plain words; any lead-in before it and anything after it stay.  Other texts are unchanged.
 */
export function plain_busy_text(text: string): string {
  const match = BUSY_DETAIL.exec(text);
  if (!match) return text;
  const words = busy_holder_words(text);
  const plain = `${BUSY_SENTENCE} ${words !== null ? `ZUL is ${words}; try` : 'Try'} again when it has finished.`;
  return text.slice(0, match.index) + plain + text.slice(match.index + match[0].length);
}

/** Neither the folder nor its hidden copy is where it was: what is known is where it was. */
export function is_not_found(folder: FolderView): boolean {
  return folder.status === 'partial_failure' && folder.partial_target === 'not_found';
}

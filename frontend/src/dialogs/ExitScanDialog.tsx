// The question before quitting or locking: unlocked folders, files other programs hold open, or a
// quit check that failed.  It shows what its caller found and hands the choice back.

import { signal } from '@preact/signals';

import {
  group_open_files,
  open_file_line,
  open_files_sentence,
  transition_sentence,
  unlocked_folders_sentence,
} from '../lib/open_files';
import type { OpenFileHolder } from '../shell/commands';
import './dialogs.css';
import './exit_scan_dialog.css';
import { use_created, use_dialog_layer } from '../ui/hooks';

export interface ExitScanDialogProps {
  /** Folders that are "unlocked" or "partial_failure". */
  unlockedCount?: number;
  openFiles?: OpenFileHolder[];
  /** The failed scan's text; not empty means the check failed. */
  scanError?: string | undefined;
  /** Folders being locked or unlocked while the user quits. */
  lockingCount?: number;
  unlockingCount?: number;
  onLockAndQuit?: () => void | Promise<void>;
  onQuitWithoutLocking?: () => void | Promise<void>;
  onCancel?: () => void;
}

type Mode = 'scan-failed' | 'unlocked' | 'files-open';

const TITLES: Record<Mode, string> = {
  'scan-failed': 'Quit Check Failed',
  unlocked: 'Unlocked Folders',
  'files-open': 'Files Still Open',
};

/** Which choice has been taken: its button then reads "Locking…" or "Quitting…" and every button waits. */
function create_exit_scan_state() {
  return { locking: signal(false), quitting: signal(false) };
}

function run(callback: (() => void | Promise<void>) | undefined, what: string): void {
  try {
    Promise.resolve(callback?.()).catch((error: unknown) => console.error(`${what} failed:`, error));
  } catch (error) {
    console.error(`${what} failed:`, error);
  }
}

export function ExitScanDialog({
  unlockedCount = 0,
  openFiles = [],
  scanError = '',
  lockingCount = 0,
  unlockingCount = 0,
  onLockAndQuit,
  onQuitWithoutLocking,
  onCancel,
}: ExitScanDialogProps) {
  const s = use_created(create_exit_scan_state);
  const panel = use_dialog_layer<HTMLDivElement>({ level: 100, onEscape: () => onCancel?.() });

  const inTransition = lockingCount + unlockingCount;
  const mode: Mode =
    scanError !== '' ? 'scan-failed' : unlockedCount + inTransition > 0 ? 'unlocked' : 'files-open';
  const locking = s.locking.value;
  const quitting = s.quitting.value;
  const busy = locking || quitting;
  const primary = mode === 'unlocked' ? 'Lock & Quit' : mode === 'files-open' ? 'Lock Now' : null;

  return (
    <div class="modal-overlay layer-100" role="dialog" aria-modal="true" aria-labelledby="exit-scan-title" data-dialog="exit-scan">
      <div class="modal-panel dialog-panel exit-scan-panel" ref={panel} tabIndex={-1}>
        <div class="exit-scan-header">
          {/* Open while folders are open, closed while only files hold the lock back. */}
          <span class="exit-scan-padlock" aria-hidden="true">
            {mode === 'unlocked' ? '🔓' : '🔒'}
          </span>
          <h2 id="exit-scan-title" class="dialog-title">
            {TITLES[mode]}
          </h2>
        </div>
        <div class="exit-scan-body dialog-text-sm">
          {mode === 'scan-failed' && (
            <>
              <p>ZUL could not confirm whether any folders are unlocked or files are open, so it did not quit.</p>
              <p class="exit-scan-error">{scanError}</p>
            </>
          )}
          {mode === 'unlocked' && lockingCount > 0 && <p>{transition_sentence(lockingCount, 'locked')}</p>}
          {mode === 'unlocked' && unlockingCount > 0 && <p>{transition_sentence(unlockingCount, 'unlocked')}</p>}
          {mode === 'unlocked' && unlockedCount > 0 && <p>{unlocked_folders_sentence(unlockedCount)}</p>}
          {openFiles.length > 0 && (
            <>
              <p>{open_files_sentence(openFiles.length)}</p>
              <div class="exit-scan-files" data-testid="open-files">
                {group_open_files(openFiles).map((group) => (
                  <div key={group.process} class="exit-scan-group">
                    <p class="exit-scan-process">{group.process}</p>
                    {group.entries.map((entry, i) => (
                      <p key={i} class="exit-scan-file" title={entry.path}>
                        {open_file_line(entry.path)}
                      </p>
                    ))}
                  </div>
                ))}
              </div>
            </>
          )}
        </div>
        <div class="exit-scan-buttons">
          {primary !== null && (
            <button
              type="button"
              class="dialog-btn dialog-btn-accent exit-scan-primary"
              data-default
              disabled={busy}
              onClick={() => {
                s.locking.value = true;
                run(onLockAndQuit, 'Lock and quit');
              }}
            >
              {locking ? 'Locking…' : primary}
            </button>
          )}
          <div class="exit-scan-row">
            <button
              type="button"
              class="dialog-btn dialog-btn-grouped"
              data-default={primary === null ? true : undefined}
              disabled={busy}
              onClick={() => onCancel?.()}
            >
              Go Back
            </button>
            {unlockedCount + inTransition > 0 && (
              <button
                type="button"
                class="dialog-btn dialog-btn-grouped"
                disabled={busy}
                onClick={() => {
                  s.quitting.value = true;
                  run(onQuitWithoutLocking, 'Quit without locking');
                }}
              >
                {quitting ? 'Quitting…' : 'Quit Without Locking'}
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}

// Preparing to uninstall: unlock every folder, remove the background helper and the program's data,
// with the progress of each stage and a report at the end.

import { signal } from '@preact/signals';

import { error_text } from '../lib/error_text';
import {
  UNINSTALL_MIN_WORKING_MS,
  UNINSTALL_START,
  counter_line,
  progress_percent,
  relock_note,
  stage_label,
  uninstall_advice,
  uninstall_progress_step,
  type UninstallPhase,
} from '../lib/uninstall';
import { invoke } from '../shell';
import type { FailedFolder, UninstallProgressPayload } from '../shell/commands';
import { PercentBar } from '../ui/PercentBar';
import './dialogs.css';
import './uninstall_dialog.css';
import { use_component_state, use_dialog_layer, use_event, type Alive, type Latest } from '../ui/hooks';

export interface UninstallDialogProps {
  onCancel: () => void;
  /** The program's data is gone: nothing may load the state (and so create the data again) from now on. */
  onDataRemoved?: () => void;
}

/** The dialog's phases, the progress of the preparation and its report, and the quit at the end. */
function create_uninstall_state(props: Latest<UninstallDialogProps>, alive: Alive) {
  const phase = signal<UninstallPhase>('confirm');
  const progress = signal(UNINSTALL_START);
  const failedFolders = signal<FailedFolder[]>([]);
  const relocking = signal<{ folders: string[]; minutes: number }>({ folders: [], minutes: 0 });
  const uninstallError = signal('');

  function on_progress(payload: UninstallProgressPayload): void {
    progress.value = uninstall_progress_step(progress.peek(), payload);
  }

  async function prepare(): Promise<void> {
    phase.value = 'working';
    progress.value = UNINSTALL_START;
    const started = Date.now();
    let failed: FailedFolder[];
    let again: { folders: string[]; minutes: number };
    try {
      const report = await invoke('uninstall_zul');
      // The report is the program's JSON: one without the list reads as no failure.
      failed = report?.failed_folders ?? [];
      again = { folders: report?.relocking_folders ?? [], minutes: report?.relock_minutes ?? 0 };
    } catch (error) {
      if (!alive.current) return;
      uninstallError.value = error_text(error);
      phase.value = 'error';
      return;
    }
    if (failed.length === 0) props.current.onDataRemoved?.();
    const rest = UNINSTALL_MIN_WORKING_MS - (Date.now() - started);
    if (rest > 0) await new Promise((done) => setTimeout(done, rest));
    if (!alive.current) return;
    failedFolders.value = failed;
    relocking.value = again;
    phase.value = failed.length > 0 ? 'done-with-failures' : 'done';
  }

  async function quit(): Promise<void> {
    try {
      await invoke('quit_now');
    } catch (error) {
      console.error('Quit failed:', error);
      props.current.onCancel();
    }
  }

  /** Escape cancels only the question; once the preparation runs only the buttons close the dialog. */
  function escape(): void {
    if (phase.peek() === 'confirm') props.current.onCancel();
  }

  return { phase, progress, failedFolders, relocking, uninstallError, on_progress, prepare, quit, escape };
}

export function UninstallDialog(props: UninstallDialogProps) {
  const { onCancel } = props;
  const s = use_component_state(props, create_uninstall_state);
  use_event('uninstall-progress', s.on_progress, 'Could not follow the uninstall progress:');
  const phase = s.phase.value;
  const panel = use_dialog_layer<HTMLDivElement>({ level: 100, onEscape: s.escape, focusKey: phase });
  const progress = s.progress.value;
  const uninstallError = s.uninstallError.value;

  const plain = 'dialog-btn uninstall-btn-plain';
  return (
    <div class="modal-overlay layer-100" role="dialog" aria-modal="true" aria-labelledby="uninstall-title" data-dialog="uninstall">
      <div
        class="modal-panel dialog-panel uninstall-panel"
        role="document"
        data-phase={phase}
        ref={panel}
        tabIndex={-1}
      >
        {phase === 'confirm' && (
          <>
            <h2 id="uninstall-title" class="dialog-title uninstall-gap-8">
              Prepare to Uninstall?
            </h2>
            <p class="dialog-text-sm dialog-relaxed uninstall-gap-12">
              ZUL will unlock all your folders (so your files are readable again), remove the background helper, and
              delete its own internal data (PIN, settings, manifest). After that, remove the app through the operating
              system.
            </p>
            <p class="dialog-text-xs dialog-relaxed uninstall-gap-20">
              Large folders — especially on network drives — may take a minute. If any folder can't be unlocked, ZUL
              will stop before deleting data so you can retry.
            </p>
            <div class="uninstall-buttons">
              <button type="button" class={plain} data-default onClick={onCancel}>
                Cancel
              </button>
              <button type="button" class="dialog-btn uninstall-btn-danger" onClick={() => void s.prepare()}>
                Prepare
              </button>
            </div>
          </>
        )}
        {phase === 'working' && (
          <>
            <h2 id="uninstall-title" class="dialog-title uninstall-gap-16">
              Preparing…
            </h2>
            <p class="uninstall-stage uninstall-gap-8">{stage_label(progress.stage)}</p>
            <PercentBar
              class="uninstall-track uninstall-gap-8"
              fillClass="uninstall-fill"
              label="Uninstall progress"
              percent={progress_percent(progress.index, progress.total)}
            />
            <p class="dialog-text-xs uninstall-counter">{counter_line(progress.stage, progress.index, progress.total)}</p>
          </>
        )}
        {phase === 'done' && (
          <>
            <h2 id="uninstall-title" class="dialog-title uninstall-gap-8">
              Almost done
            </h2>
            <p class="dialog-text-sm dialog-relaxed uninstall-gap-16">
              Your folders are unlocked and ZUL's data has been removed. Quit ZUL, then remove the app through the
              operating system.
            </p>
            <div class="uninstall-buttons">
              <button type="button" class={plain} onClick={onCancel}>
                Later
              </button>
              <button type="button" class="dialog-btn uninstall-btn-accent" data-default onClick={() => void s.quit()}>
                Quit ZUL
              </button>
            </div>
          </>
        )}
        {phase === 'done-with-failures' && (
          <>
            <h2 id="uninstall-title" class="dialog-title uninstall-gap-8">
              Preparation stopped
            </h2>
            <p class="dialog-text-sm dialog-relaxed uninstall-gap-12">
              These folders couldn't be fully unlocked. ZUL's data is still intact:
            </p>
            <ul class="uninstall-failures uninstall-gap-16">
              {s.failedFolders.value.map((f, i) => (
                <li key={i} class="uninstall-failure">
                  <p class="uninstall-failure-path" title={f.original_path}>
                    {f.original_path}
                  </p>
                  <p class="uninstall-failure-reason">{f.reason}</p>
                </li>
              ))}
            </ul>
            {s.relocking.value.folders.length > 0 && (
              <>
                <p class="dialog-text-sm dialog-relaxed uninstall-gap-8" data-relock-note>
                  {relock_note(s.relocking.value.minutes)}
                </p>
                <ul class="uninstall-failures uninstall-gap-16" data-relocking>
                  {s.relocking.value.folders.map((path, i) => (
                    <li key={i} class="uninstall-failure">
                      <p class="uninstall-failure-path" title={path}>
                        {path}
                      </p>
                    </li>
                  ))}
                </ul>
              </>
            )}
            <p class="dialog-text-xs dialog-relaxed uninstall-gap-16">
              Reconnect any offline drives, close open files in these folders, then run Prepare to Uninstall again.
            </p>
            <div class="uninstall-buttons">
              <button type="button" class={plain} data-default onClick={onCancel}>
                Close
              </button>
            </div>
          </>
        )}
        {phase === 'error' && (
          <>
            <h2 id="uninstall-title" class="dialog-title uninstall-gap-8">
              Preparation failed
            </h2>
            <p class="uninstall-error error-line uninstall-gap-16">{uninstallError}</p>
            <p class="dialog-text-sm dialog-relaxed uninstall-gap-16">
              {`ZUL's data is still intact — preparation was aborted cleanly. ${uninstall_advice(uninstallError)}`}
            </p>
            <div class="uninstall-buttons">
              <button type="button" class={plain} data-default onClick={onCancel}>
                Close
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

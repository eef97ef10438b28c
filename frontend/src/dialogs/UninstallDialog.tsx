// Preparing to uninstall: unlock every folder, remove the background helper and the program's data,
// with the progress of each stage and a report at the end.

import { useEffect, useRef, useState } from 'preact/hooks';

import { error_text } from '../lib/error_text';
import {
  UNINSTALL_MIN_WORKING_MS,
  counter_line,
  progress_percent,
  stage_label,
  uninstall_advice,
  type UninstallPhase,
} from '../lib/uninstall';
import { invoke, listen } from '../shell';
import type { FailedFolder } from '../shell/commands';
import { PercentBar } from '../ui/PercentBar';
import './dialogs.css';
import './uninstall_dialog.css';
import { use_dialog_layer } from './layer';

export interface UninstallDialogProps {
  onCancel: () => void;
  /** The program's data is gone: nothing may load the state (and so create the data again) from now on. */
  onDataRemoved?: () => void;
}

interface Progress {
  stage: string;
  index: number;
  total: number;
}

const START: Progress = { stage: 'starting', index: 0, total: 0 };

export function UninstallDialog({ onCancel, onDataRemoved }: UninstallDialogProps) {
  const [phase, setPhase] = useState<UninstallPhase>('confirm');
  const [progress, setProgress] = useState<Progress>(START);
  const [failedFolders, setFailedFolders] = useState<FailedFolder[]>([]);
  const [uninstallError, setUninstallError] = useState('');
  const phaseNow = useRef<UninstallPhase>('confirm');
  phaseNow.current = phase;
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen('uninstall-progress', (payload) => {
      const p = (payload ?? {}) as { stage?: unknown; index?: unknown; total?: unknown };
      if (typeof p.stage !== 'string' || p.stage === '') return;
      const stage = p.stage;
      setProgress((prev) => {
        const next = { ...prev, stage };
        if (stage === 'restoring-files') {
          if (typeof p.index === 'number') next.index = p.index;
          if (typeof p.total === 'number') next.total = p.total;
        }
        return next;
      });
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (error: unknown) => console.error('Could not follow the uninstall progress:', error),
    );
    return () => {
      gone = true;
      mounted.current = false;
      unlisten?.();
    };
  }, []);

  // Escape cancels only the question; once the preparation runs only the buttons close the dialog.
  const panel = use_dialog_layer<HTMLDivElement>({
    level: 100,
    onEscape: () => {
      if (phaseNow.current === 'confirm') onCancel();
    },
    focusKey: phase,
  });

  async function prepare(): Promise<void> {
    setPhase('working');
    setProgress(START);
    const started = Date.now();
    let failed: FailedFolder[];
    try {
      const report = await invoke('uninstall_zul');
      failed = (report as { failed_folders?: FailedFolder[] } | null)?.failed_folders ?? [];
    } catch (error) {
      if (!mounted.current) return;
      setUninstallError(error_text(error));
      setPhase('error');
      return;
    }
    if (failed.length === 0) onDataRemoved?.();
    const rest = UNINSTALL_MIN_WORKING_MS - (Date.now() - started);
    if (rest > 0) await new Promise((done) => setTimeout(done, rest));
    if (!mounted.current) return;
    setFailedFolders(failed);
    setPhase(failed.length > 0 ? 'done-with-failures' : 'done');
  }

  async function quit(): Promise<void> {
    try {
      await invoke('quit_now');
    } catch (error) {
      console.error('Quit failed:', error);
      onCancel();
    }
  }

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
              <button type="button" class="dialog-btn uninstall-btn-danger" onClick={() => void prepare()}>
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
              <button type="button" class="dialog-btn uninstall-btn-accent" data-default onClick={() => void quit()}>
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
              {failedFolders.map((f, i) => (
                <li key={i} class="uninstall-failure">
                  <p class="uninstall-failure-path" title={f.original_path}>
                    {f.original_path}
                  </p>
                  <p class="uninstall-failure-reason">{f.reason}</p>
                </li>
              ))}
            </ul>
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

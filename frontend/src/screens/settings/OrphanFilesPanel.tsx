// Scans one managed folder for files that still carry their encoded names and renames them back,
// one at a time or all together (strictly one request after another).

import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { error_text } from '../../lib/error_text';
import { invoke } from '../../shell';
import type { FolderView, OrphanFile } from '../../shell/commands';
import { AlertLine } from '../../ui/AlertLine';
import { PercentBar } from '../../ui/PercentBar';
import { use_component_state, type Alive } from '../../ui/hooks';

export interface OrphanFilesPanelProps {
  folders: Pick<FolderView, 'id' | 'display_name'>[];
}

interface RenameFailure {
  path: string;
  reason: string;
}

const plural = (n: number) => (n === 1 ? '' : 's');

/** The folder to scan, the scan and its answer, and the renames back, one or all (one after another). */
function create_orphan_files_state(_props: unknown, alive: Alive) {
  const scanFolderId = signal<number | null>(null);
  const scanBusy = signal(false);
  const renameBusy = signal(false);
  const files = signal<OrphanFile[]>([]);
  const error = signal('');
  const progress = signal(0);
  const failures = signal<RenameFailure[]>([]);
  const summary = signal('');
  // The last scan answered with no file: the panel says so rather than showing nothing.
  const scannedEmpty = signal(false);

  /** Run when the drawn choice or list changed: the first folder is chosen at once, but not scanned. */
  function choose_first(chosen: number | null, firstId: number | null): void {
    if (chosen === null && firstId !== null) scanFolderId.value = firstId;
  }

  async function scan(): Promise<void> {
    const folderId = scanFolderId.peek();
    if (folderId === null) return;
    scanBusy.value = true;
    error.value = '';
    summary.value = '';
    files.value = [];
    failures.value = [];
    scannedEmpty.value = false;
    try {
      const found = await invoke('scan_folder_for_orphan_files', { folderId });
      if (alive.current) {
        files.value = found;
        scannedEmpty.value = found.length === 0;
      }
    } catch (e) {
      if (alive.current) error.value = error_text(e);
    } finally {
      if (alive.current) scanBusy.value = false;
    }
  }

  async function recover_all(): Promise<void> {
    const run = files.peek();
    if (run.length === 0) return;
    renameBusy.value = true;
    error.value = '';
    progress.value = 0;
    failures.value = [];
    const kept: OrphanFile[] = [];
    const failed: RenameFailure[] = [];
    let reached = 0;
    for (const [index, file] of run.entries()) {
      // A panel that has gone sends nothing more.
      if (!alive.current) return;
      reached = index + 1;
      progress.value = reached;
      try {
        await invoke('recover_orphan_file', { cipheredPath: file.ciphered_path });
      } catch (e) {
        const failure = { path: file.ciphered_path, reason: error_text(e) };
        failed.push(failure);
        kept.push(file);
        if (alive.current) failures.value = [...failed];
      }
    }
    if (!alive.current) return;
    files.value = kept;
    renameBusy.value = false;
    const ok = reached - failed.length;
    summary.value = `Recovered ${ok} of ${reached} file${plural(reached)}.`;
  }

  async function rename_one(position: number, file: OrphanFile): Promise<void> {
    renameBusy.value = true;
    error.value = '';
    try {
      await invoke('recover_orphan_file', { cipheredPath: file.ciphered_path });
      if (alive.current) files.value = files.peek().filter((entry, k) => !(k === position && entry === file));
    } catch (e) {
      if (alive.current) error.value = error_text(e);
    } finally {
      if (alive.current) renameBusy.value = false;
    }
  }

  return {
    scanFolderId,
    scanBusy,
    renameBusy,
    files,
    error,
    progress,
    failures,
    summary,
    scannedEmpty,
    choose_first,
    scan,
    recover_all,
    rename_one,
  };
}

export function OrphanFilesPanel(props: OrphanFilesPanelProps) {
  const { folders } = props;
  const s = use_component_state(props, create_orphan_files_state);
  const scanFolderId = s.scanFolderId.value;
  const firstId = folders[0]?.id ?? null;
  useEffect(() => s.choose_first(scanFolderId, firstId), [scanFolderId, firstId]);
  const { scan, recover_all, rename_one } = s;
  const scanBusy = s.scanBusy.value;
  const renameBusy = s.renameBusy.value;
  const files = s.files.value;
  const progress = s.progress.value;
  const failures = s.failures.value;
  const summary = s.summary.value;

  const n = files.length;
  const percent = n > 0 ? Math.round((progress / n) * 100) : 0;
  return (
    <div class="tool-column" data-tool="orphan-files">
      <p class="tool-intro">
        {'Scan a managed folder for files left at their ciphered names — e.g. from a crashed lock where the NAS ' +
          'disconnected mid-operation. Only shows files that decipher successfully with your current PIN.'}
      </p>
      <div class="tool-line">
        <select
          class="tool-select"
          aria-label="Folder to scan"
          disabled={scanBusy || renameBusy}
          value={scanFolderId === null ? '' : String(scanFolderId)}
          onChange={(e) => {
            s.scanFolderId.value = Number((e.currentTarget as HTMLSelectElement).value);
          }}
        >
          {folders.map((f) => (
            <option key={f.id} value={String(f.id)}>
              {f.display_name}
            </option>
          ))}
        </select>
        <button
          type="button"
          class="tool-btn-primary"
          disabled={scanBusy || renameBusy || scanFolderId === null}
          onClick={() => void scan()}
        >
          {scanBusy ? 'Scanning…' : 'Scan'}
        </button>
      </div>
      <AlertLine class="tool-error-xs" text={s.error.value} />
      {summary !== '' && <p class="tool-note-xs orphan-files-summary">{summary}</p>}
      {s.scannedEmpty.value && <p class="tool-note-xs orphan-files-none">No orphan files found.</p>}
      {n > 0 && (
        <div class="orphan-files-results">
          <div class="orphan-files-head">
            <span class="tool-note-xs">{`Found ${n} orphan file${plural(n)}`}</span>
            <button type="button" class="tool-btn-small" disabled={renameBusy} onClick={() => void recover_all()}>
              {renameBusy ? `Renaming ${progress} / ${n}…` : 'Recover all'}
            </button>
          </div>
          {renameBusy && (
            <PercentBar class="orphan-files-track" fillClass="orphan-files-fill" label="Renaming progress" percent={percent} />
          )}
          <ul class="orphan-files-list">
            {files.map((f, k) => (
              <li key={f.ciphered_path} class="orphan-file-row" data-ciphered-path={f.ciphered_path}>
                <div class="orphan-file-text">
                  <span class="orphan-file-name truncate">{f.deciphered_name}</span>
                  <span class="orphan-file-path truncate">{f.ciphered_path}</span>
                </div>
                <button
                  type="button"
                  class="tool-btn-small"
                  disabled={renameBusy}
                  onClick={() => void rename_one(k, f)}
                >
                  Rename
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {failures.length > 0 && (
        <div class="orphan-files-failures">
          <p class="tool-note-xs">{`${failures.length} file${plural(failures.length)} couldn't be renamed:`}</p>
          <ul class="orphan-files-failure-list">
            {failures.map((f, k) => (
              <li key={k}>
                <span class="orphan-failure-path truncate">{f.path}</span>
                <span class="orphan-failure-reason">{f.reason}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

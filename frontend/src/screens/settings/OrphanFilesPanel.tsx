// Scans one managed folder for files that still carry their encoded names and renames them back,
// one at a time or all together (strictly one request after another).

import { useEffect, useState } from 'preact/hooks';

import { error_text } from '../../lib/error_text';
import { invoke } from '../../shell';
import type { FolderView, OrphanFile } from '../../shell/commands';
import { AlertLine } from '../../ui/AlertLine';
import { PercentBar } from '../../ui/PercentBar';
import { use_alive } from '../../ui/hooks';

export interface OrphanFilesPanelProps {
  folders: Pick<FolderView, 'id' | 'display_name'>[];
}

interface RenameFailure {
  path: string;
  reason: string;
}

const plural = (n: number) => (n === 1 ? '' : 's');

export function OrphanFilesPanel({ folders }: OrphanFilesPanelProps) {
  const alive = use_alive();
  const [scanFolderId, setScanFolderId] = useState<number | null>(null);
  const [scanBusy, setScanBusy] = useState(false);
  const [renameBusy, setRenameBusy] = useState(false);
  const [files, setFiles] = useState<OrphanFile[]>([]);
  const [error, setError] = useState('');
  const [progress, setProgress] = useState(0);
  const [failures, setFailures] = useState<RenameFailure[]>([]);
  const [summary, setSummary] = useState('');
  // The last scan answered with no file: the panel says so rather than showing nothing.
  const [scannedEmpty, setScannedEmpty] = useState(false);

  // The first folder is chosen as soon as there is one; nothing is scanned until "Scan".
  const firstId = folders[0]?.id ?? null;
  useEffect(() => {
    if (scanFolderId === null && firstId !== null) setScanFolderId(firstId);
  }, [scanFolderId, firstId]);

  async function scan(): Promise<void> {
    if (scanFolderId === null) return;
    setScanBusy(true);
    setError('');
    setSummary('');
    setFiles([]);
    setFailures([]);
    setScannedEmpty(false);
    try {
      const found = await invoke('scan_folder_for_orphan_files', { folderId: scanFolderId });
      if (alive.current) {
        setFiles(found);
        setScannedEmpty(found.length === 0);
      }
    } catch (e) {
      if (alive.current) setError(error_text(e));
    } finally {
      if (alive.current) setScanBusy(false);
    }
  }

  async function recover_all(): Promise<void> {
    if (files.length === 0) return;
    const run = files;
    setRenameBusy(true);
    setError('');
    setProgress(0);
    setFailures([]);
    const kept: OrphanFile[] = [];
    const failed: RenameFailure[] = [];
    let reached = 0;
    for (const [index, file] of run.entries()) {
      // A panel that has gone sends nothing more.
      if (!alive.current) return;
      reached = index + 1;
      setProgress(reached);
      try {
        await invoke('recover_orphan_file', { cipheredPath: file.ciphered_path });
      } catch (e) {
        const failure = { path: file.ciphered_path, reason: error_text(e) };
        failed.push(failure);
        kept.push(file);
        if (alive.current) setFailures([...failed]);
      }
    }
    if (!alive.current) return;
    setFiles(kept);
    setRenameBusy(false);
    const ok = reached - failed.length;
    setSummary(`Recovered ${ok} of ${reached} file${plural(reached)}.`);
  }

  async function rename_one(position: number, file: OrphanFile): Promise<void> {
    setRenameBusy(true);
    setError('');
    try {
      await invoke('recover_orphan_file', { cipheredPath: file.ciphered_path });
      if (alive.current) setFiles((list) => list.filter((entry, k) => !(k === position && entry === file)));
    } catch (e) {
      if (alive.current) setError(error_text(e));
    } finally {
      if (alive.current) setRenameBusy(false);
    }
  }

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
          onChange={(e) => setScanFolderId(Number((e.currentTarget as HTMLSelectElement).value))}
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
      <AlertLine class="tool-error-xs" text={error} />
      {summary !== '' && <p class="tool-note-xs orphan-files-summary">{summary}</p>}
      {scannedEmpty && <p class="tool-note-xs orphan-files-none">No orphan files found.</p>}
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

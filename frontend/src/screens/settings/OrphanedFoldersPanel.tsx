// Finds locked folders that the manifest no longer lists and registers them again.

import { useState } from 'preact/hooks';

import { error_text } from '../../lib/error_text';
import { invoke } from '../../shell';
import type { OrphanedFolder } from '../../shell/commands';
import { AlertLine } from '../../ui/AlertLine';
import { use_alive } from '../../ui/hooks';

export interface OrphanedFoldersPanelProps {
  /** Told after each successful adoption. */
  onAdopted?: () => void;
}

export function OrphanedFoldersPanel({ onAdopted }: OrphanedFoldersPanelProps) {
  const alive = use_alive();
  const [scanDone, setScanDone] = useState(false);
  const [scanBusy, setScanBusy] = useState(false);
  const [folders, setFolders] = useState<OrphanedFolder[]>([]);
  const [adoptingPath, setAdoptingPath] = useState<string | null>(null);
  const [error, setError] = useState('');

  async function scan(): Promise<void> {
    setScanBusy(true);
    setError('');
    try {
      const found = await invoke('scan_for_orphaned_folders');
      if (!alive.current) return;
      setFolders(found);
      setScanDone(true);
    } catch (e) {
      if (alive.current) setError(error_text(e));
    } finally {
      if (alive.current) setScanBusy(false);
    }
  }

  async function adopt(path: string): Promise<void> {
    setAdoptingPath(path);
    setError('');
    try {
      await invoke('adopt_orphaned_folder', { originalPath: path });
      if (!alive.current) return;
      setFolders((list) => list.filter((f) => f.original_path !== path));
      onAdopted?.();
    } catch (e) {
      if (alive.current) setError(error_text(e));
    } finally {
      if (alive.current) setAdoptingPath(null);
    }
  }

  let first;
  if (!scanDone) {
    first = (
      <>
        <p class="tool-intro">
          Finds folders previously locked by ZUL but no longer in your manifest. Only folders locked with your
          current PIN can be recovered.
        </p>
        <div>
          <button type="button" class="tool-btn-primary" disabled={scanBusy} onClick={() => void scan()}>
            {scanBusy ? 'Scanning…' : 'Scan for orphaned folders'}
          </button>
        </div>
      </>
    );
  } else if (folders.length === 0) {
    first = (
      <div class="tool-empty">
        <p class="tool-secondary">No orphaned folders found.</p>
        <button type="button" class="tool-link" disabled={scanBusy} onClick={() => void scan()}>
          Scan again
        </button>
      </div>
    );
  } else {
    const n = folders.length;
    first = (
      <div>
        <p class="tool-secondary tool-found">{`Found ${n} orphaned folder${n === 1 ? '' : 's'}:`}</p>
        <ul class="orphaned-folder-list">
          {folders.map((f) => (
            <li key={f.original_path} class="orphaned-folder-row" data-orphaned-path={f.original_path}>
              <div class="orphaned-folder-text">
                <span class="orphaned-folder-name truncate">{f.display_name}</span>
                <span class="orphaned-folder-path truncate">{f.original_path}</span>
              </div>
              <button
                type="button"
                class="tool-btn-small"
                disabled={adoptingPath !== null}
                onClick={() => void adopt(f.original_path)}
              >
                {adoptingPath === f.original_path ? 'Adopting…' : 'Adopt'}
              </button>
            </li>
          ))}
        </ul>
      </div>
    );
  }

  return (
    <div class="tool-column" data-tool="orphaned-folders">
      {first}
      <AlertLine class="error-line" text={error} />
    </div>
  );
}

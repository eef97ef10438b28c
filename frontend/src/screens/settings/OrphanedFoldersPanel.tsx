// Finds locked folders that the manifest no longer lists and registers them again.

import { signal } from '@preact/signals';

import { error_text } from '../../lib/error_text';
import { invoke } from '../../shell';
import type { OrphanedFolder } from '../../shell/commands';
import { AlertLine } from '../../ui/AlertLine';
import { use_component_state, type Alive, type Latest } from '../../ui/hooks';

export interface OrphanedFoldersPanelProps {
  /** Told after each successful adoption. */
  onAdopted?: () => void;
}

/** The plain path a found folder is adopted at: where it is now. */
export function adopt_path(folder: OrphanedFolder): string {
  return folder.current_path ?? folder.original_path;
}

/** Where a found folder is now, when the user moved it from its recorded place; else null. */
export function moved_to(folder: OrphanedFolder): string | null {
  const now = adopt_path(folder);
  return now === folder.original_path ? null : now;
}

/** The scan for orphaned folders, its answer, and the adoption of one of them at a time. */
function create_orphaned_folders_state(props: Latest<OrphanedFoldersPanelProps>, alive: Alive) {
  const scanDone = signal(false);
  const scanBusy = signal(false);
  const folders = signal<OrphanedFolder[]>([]);
  const adoptingPath = signal<string | null>(null);
  const error = signal('');

  async function scan(): Promise<void> {
    scanBusy.value = true;
    error.value = '';
    try {
      const found = await invoke('scan_for_orphaned_folders');
      if (!alive.current) return;
      folders.value = found;
      scanDone.value = true;
    } catch (e) {
      if (alive.current) error.value = error_text(e);
    } finally {
      if (alive.current) scanBusy.value = false;
    }
  }

  /** Adopts the folder listed as `path` at `at`, where it is now. */
  async function adopt(path: string, at: string): Promise<void> {
    adoptingPath.value = path;
    error.value = '';
    try {
      await invoke('adopt_orphaned_folder', { originalPath: at });
      if (!alive.current) return;
      folders.value = folders.peek().filter((f) => f.original_path !== path);
      props.current.onAdopted?.();
    } catch (e) {
      if (alive.current) error.value = error_text(e);
    } finally {
      if (alive.current) adoptingPath.value = null;
    }
  }

  return { scanDone, scanBusy, folders, adoptingPath, error, scan, adopt };
}

export function OrphanedFoldersPanel(props: OrphanedFoldersPanelProps) {
  const s = use_component_state(props, create_orphaned_folders_state);
  const { scan, adopt } = s;
  const scanBusy = s.scanBusy.value;
  const folders = s.folders.value;
  const adoptingPath = s.adoptingPath.value;

  let first;
  if (!s.scanDone.value) {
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
                {moved_to(f) !== null && (
                  <span class="orphaned-folder-path truncate" data-orphaned-now={moved_to(f)}>
                    {`Now at ${moved_to(f)}`}
                  </span>
                )}
              </div>
              <button
                type="button"
                class="tool-btn-small"
                disabled={adoptingPath !== null}
                onClick={() => void adopt(f.original_path, adopt_path(f))}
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
      <AlertLine class="error-line" text={s.error.value} />
    </div>
  );
}

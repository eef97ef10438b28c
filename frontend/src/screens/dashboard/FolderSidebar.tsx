// The folder list on the left: one row per folder, then "Lock All" / "Unlock All" and "Add Folder".

import { format_remaining, status_dot_class, status_label, status_mark_is_round } from '../../lib/format';
import { progress_subline, type FolderProgress } from '../../lib/progress';
import type { FolderView } from '../../shell/commands';
import { PadlockClosedIcon, PadlockOpenIcon, PlusIcon } from './icons';

/** An unlocked folder with a session end (neither null nor 0). */
export function has_session(folder: FolderView): folder is FolderView & { session_expires_at: number } {
  return folder.status === 'unlocked' && folder.session_expires_at !== null && folder.session_expires_at !== 0;
}

/** The row's second line: the first of offline, session countdown, running operation; else none. */
export function row_subline(
  folder: FolderView,
  relocking: boolean,
  progress: FolderProgress | undefined,
  nowMs: number,
): string | null {
  if (folder.volume_offline) return 'Volume offline';
  if (has_session(folder)) {
    return relocking ? 'Relocking…' : format_remaining(folder.session_expires_at, nowMs);
  }
  if (progress) return progress_subline(progress);
  return null;
}

/** A folder that needs the user's attention carries a warning sign after its name. */
export function needs_attention(folder: FolderView): boolean {
  return folder.status === 'partial_failure' || folder.status === 'recovery_required';
}

export function StatusMark({ folder, size }: { folder: FolderView; size: 'row' | 'card' }) {
  const round = size === 'card' || status_mark_is_round(folder.status, folder.partial_target);
  return (
    <span
      role="img"
      aria-label={status_label(folder.status, folder.partial_target)}
      class={`status-mark status-mark-${size} ${round ? 'status-mark-round' : 'status-mark-square'} ${status_dot_class(folder.status, folder.partial_target)}`}
    />
  );
}

interface FolderSidebarProps {
  folders: FolderView[];
  selectedId: number | null;
  relockingIds: ReadonlySet<number>;
  progressByFolder: ReadonlyMap<number, FolderProgress>;
  nowMs: number;
  onSelect: (id: number) => void;
  onLockAll: () => void;
  onUnlockAll: () => void;
  onAddFolder: () => void;
}

export function FolderSidebar(props: FolderSidebarProps) {
  const { folders } = props;
  const anyUnlocked = folders.some((f) => f.status === 'unlocked');
  return (
    <aside class="dash-sidebar backdrop-sidebar" data-testid="folder-sidebar">
      <div class="titlebar drag-region dash-sidebar-title" data-zul-drag-region>
        <span>Folders</span>
      </div>
      <div class="dash-folder-list">
        {folders.length === 0 ? (
          <p class="dash-no-folders">No folders yet</p>
        ) : (
          folders.map((f) => {
            const selected = f.id === props.selectedId;
            const subline = row_subline(f, props.relockingIds.has(f.id), props.progressByFolder.get(f.id), props.nowMs);
            return (
              <button
                key={f.id}
                type="button"
                class={`dash-row${selected ? ' dash-row-selected' : ''}`}
                aria-current={selected ? 'true' : undefined}
                data-folder-id={f.id}
                onClick={() => props.onSelect(f.id)}
              >
                <StatusMark folder={f} size="row" />
                <span class={`dash-row-text${f.volume_offline ? ' dash-row-offline' : ''}`}>
                  <span class="dash-row-name">
                    <span class="dash-row-name-text">{f.display_name}</span>
                    {needs_attention(f) && <span class="dash-row-warning">⚠</span>}
                  </span>
                  {subline !== null && subline !== '' && <span class="dash-row-subline">{subline}</span>}
                </span>
              </button>
            );
          })
        )}
      </div>
      <div class="dash-sidebar-footer">
        {folders.length > 0 &&
          (anyUnlocked ? (
            <button type="button" class="dash-footer-button dash-lock-all" onClick={props.onLockAll}>
              <PadlockClosedIcon />
              <span>Lock All</span>
            </button>
          ) : (
            <button type="button" class="dash-footer-button" onClick={props.onUnlockAll}>
              <PadlockOpenIcon />
              <span>Unlock All</span>
            </button>
          ))}
        <button type="button" class="dash-footer-button" onClick={props.onAddFolder}>
          <PlusIcon />
          <span>Add Folder</span>
        </button>
      </div>
    </aside>
  );
}

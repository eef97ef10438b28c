// Small builders for the back end's views.
import type { AppStateView, FolderView } from '../../src/shell/commands';

export function folder(over: Partial<FolderView> & { id: number }): FolderView {
  return {
    display_name: `Folder ${over.id}`,
    path: `/home/user/folder-${over.id}`,
    status: 'locked',
    session_expires_at: null,
    failure_count: 0,
    locked_file_count: null,
    locked_dir_count: null,
    locked_total_bytes: null,
    partial_target: null,
    volume_offline: false,
    ...over,
  };
}

export function app_state(folders: FolderView[] = [], is_setup_complete = true): AppStateView {
  return {
    is_setup_complete,
    folders,
    settings: { conceal_bytes: 4096, default_unlock_minutes: 120, touchid_enabled: false },
  };
}

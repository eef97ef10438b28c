// Every command of the program and every event it sends, with their arguments, answers and payloads.
// The names, modes and argument keys are checked against the program's own registry by tests/contract.

export type FolderStatus =
  | 'locked'
  | 'locking'
  | 'unlocked'
  | 'unlocking'
  | 'partial_failure'
  | 'recovery_required';

export interface FolderView {
  id: number;
  display_name: string;
  path: string;
  status: FolderStatus;
  session_expires_at: number | null;
  failure_count: number;
  locked_file_count: number | null;
  locked_dir_count: number | null;
  locked_total_bytes: number | null;
  /** 'not_found': neither the folder nor its hidden form is on disk. */
  partial_target: 'locked' | 'unlocked' | 'ambiguous' | 'not_found' | null;
  volume_offline: boolean;
}

export interface SettingsView {
  conceal_bytes: number;
  default_unlock_minutes: number;
  touchid_enabled: boolean;
}

export interface AppStateView {
  is_setup_complete: boolean;
  folders: FolderView[];
  settings: SettingsView;
}

/** What a failure record says it came from: a lock or unlock, their directory passes (in capitals), a repair. */
export type FailureOperation = 'lock' | 'unlock' | 'retry' | 'LOCK' | 'UNLOCK';

export interface FailureRecord {
  path: string;
  reason: string;
  operation: FailureOperation;
  phase: string;
}

export interface FolderOpResult {
  status: FolderStatus;
  failures: FailureRecord[];
  files_processed: number;
  files_total: number;
}

export interface OpenFileHolder {
  path: string;
  process: string;
}

export interface ConcealEstimate {
  total_files: number;
  total_bytes: number;
  io_bytes: number;
  estimated_seconds: number;
}

export interface OrphanedFolder {
  original_path: string;
  display_name: string;
  locked_conceal_bytes: number;
  locked_at: string;
  locked_file_count: number | null;
  locked_dir_count: number | null;
  locked_total_bytes: number | null;
  /** Where the folder is now (its plain path there); differs from `original_path` when it was moved. */
  current_path?: string;
}

export interface OrphanFile {
  ciphered_path: string;
  deciphered_name: string;
}

/** Answer of `retry_folder_failures`; the page does not read its members. */
export interface RetryOutcome {
  folder_id: number;
  target_state: unknown;
  healed: unknown;
  needs_user_decision: unknown;
  heal_errors: unknown;
  standing_failures: unknown;
  summary: unknown;
}

export interface UpdateInfo {
  current_version: string;
  latest_version: string;
  download_url: string;
  sha256: string;
  update_available: boolean;
  auto_install_available: boolean;
}

export interface DownloadedUpdate {
  path: string;
  sha256: string;
}

export interface FailedFolder {
  original_path: string;
  reason: string;
}

export interface UninstallReport {
  failed_folders: FailedFolder[];
  app_removal_scheduled: boolean;
  app_removal_path: null;
  /** After a stop before the wipe: the folders it unlocked, which lock again after `relock_minutes`. */
  relocking_folders?: string[];
  relock_minutes?: number;
}

export interface LockProgressPayload {
  folder_id: number;
  index?: number;
  stage: 'started' | 'processing' | 'renaming_folders' | 'finished' | 'retrying';
  total?: number;
}

export interface UninstallProgressPayload {
  index?: number;
  stage: 'removing-watchdog' | 'restoring-files' | 'wiping-data';
  total?: number;
}

type NoArgs = Record<string, never>;

/** The program's commands: arguments (camelCase keys) and answer. */
export interface Commands {
  setup_pin: { args: { pin: string }; answer: null };
  verify_pin: { args: { pin: string }; answer: boolean };
  get_stored_pin: { args: NoArgs; answer: string | null };
  save_settings: { args: { defaultUnlockMinutes: number }; answer: null };
  enable_touchid: { args: NoArgs; answer: null };
  disable_touchid: { args: NoArgs; answer: null };
  is_touchid_enabled: { args: NoArgs; answer: boolean };
  get_conceal_bytes: { args: NoArgs; answer: number };
  set_conceal_bytes: { args: { bytes: number }; answer: null };
  get_conceal_estimate: { args: { bytes: number }; answer: ConcealEstimate };
  get_app_state: { args: NoArgs; answer: AppStateView };
  get_data_dir: { args: NoArgs; answer: string };
  get_unlocked_folder_count: { args: NoArgs; answer: number };
  proceed_exit: { args: { lockBeforeExit: boolean }; answer: null };
  quit_now: { args: NoArgs; answer: null };
  relock_all_for_close: { args: NoArgs; answer: null };
  hide_main_window: { args: NoArgs; answer: null };
  is_startup_recovery_done: { args: NoArgs; answer: boolean };
  add_folder: { args: { path: string }; answer: number };
  remove_folder: { args: { folderId: number }; answer: null };
  has_subfolders: { args: { path: string }; answer: boolean };
  decode_filename: { args: { encoded: string }; answer: string };
  check_open_files: { args: NoArgs; answer: OpenFileHolder[] };
  check_folder_open_files: { args: { folderId: number }; answer: OpenFileHolder[] };
  reveal_in_finder: { args: { path: string }; answer: null };
  clear_volume_status_cache: { args: NoArgs; answer: null };
  describe_folder_failures: { args: { folderId: number }; answer: FailureRecord[] };
  scan_for_orphaned_folders: { args: NoArgs; answer: OrphanedFolder[] };
  adopt_orphaned_folder: { args: { originalPath: string }; answer: number };
  lock_folder: { args: { folderId: number }; answer: FolderOpResult };
  unlock_folder: { args: { folderId: number; durationMinutes: number }; answer: FolderOpResult };
  lock_all: { args: NoArgs; answer: null };
  unlock_all: { args: { durationMinutes: number }; answer: null };
  retry_folder_failures: { args: { folderId: number }; answer: RetryOutcome };
  recover_orphan_file: { args: { cipheredPath: string }; answer: string };
  scan_folder_for_orphan_files: { args: { folderId: number }; answer: OrphanFile[] };
  uninstall_zul: { args: NoArgs; answer: UninstallReport };
  check_for_update: { args: NoArgs; answer: UpdateInfo };
  download_update: { args: { url: string; expectedSha256: string }; answer: DownloadedUpdate };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandAnswer<K extends CommandName> = Commands[K]['answer'];

/** How the program runs a command: on its main thread ("sync") or as a task ("async"). */
export type CommandMode = 'sync' | 'async';

/** The named keys of an arguments type (none for NoArgs). */
type ArgKey<K extends CommandName> = string extends keyof CommandArgs<K> ? never : keyof CommandArgs<K> & string;

/** A row of the command table: the mode, and every argument key in the order the program reads them. */
interface CommandRow<K extends CommandName> {
  mode: CommandMode;
  args: readonly ArgKey<K>[];
}

/**
 * Every command with its mode and argument keys, exactly as the program registers them (`zul-bridge
 * commands`, compared whole by tests/contract): a key renamed on either side fails that test, one missing
 * here fails the type check.
 */
export const COMMAND_TABLE = {
  setup_pin: { mode: 'sync', args: ['pin'] },
  verify_pin: { mode: 'sync', args: ['pin'] },
  get_stored_pin: { mode: 'sync', args: [] },
  save_settings: { mode: 'sync', args: ['defaultUnlockMinutes'] },
  enable_touchid: { mode: 'sync', args: [] },
  disable_touchid: { mode: 'sync', args: [] },
  is_touchid_enabled: { mode: 'sync', args: [] },
  get_conceal_bytes: { mode: 'sync', args: [] },
  set_conceal_bytes: { mode: 'sync', args: ['bytes'] },
  get_conceal_estimate: { mode: 'async', args: ['bytes'] },
  get_app_state: { mode: 'sync', args: [] },
  get_data_dir: { mode: 'sync', args: [] },
  get_unlocked_folder_count: { mode: 'sync', args: [] },
  proceed_exit: { mode: 'async', args: ['lockBeforeExit'] },
  quit_now: { mode: 'sync', args: [] },
  relock_all_for_close: { mode: 'async', args: [] },
  hide_main_window: { mode: 'sync', args: [] },
  is_startup_recovery_done: { mode: 'sync', args: [] },
  add_folder: { mode: 'sync', args: ['path'] },
  remove_folder: { mode: 'sync', args: ['folderId'] },
  has_subfolders: { mode: 'sync', args: ['path'] },
  decode_filename: { mode: 'sync', args: ['encoded'] },
  check_open_files: { mode: 'sync', args: [] },
  check_folder_open_files: { mode: 'sync', args: ['folderId'] },
  reveal_in_finder: { mode: 'sync', args: ['path'] },
  clear_volume_status_cache: { mode: 'sync', args: [] },
  describe_folder_failures: { mode: 'sync', args: ['folderId'] },
  scan_for_orphaned_folders: { mode: 'sync', args: [] },
  adopt_orphaned_folder: { mode: 'sync', args: ['originalPath'] },
  lock_folder: { mode: 'async', args: ['folderId'] },
  unlock_folder: { mode: 'async', args: ['folderId', 'durationMinutes'] },
  lock_all: { mode: 'async', args: [] },
  unlock_all: { mode: 'async', args: ['durationMinutes'] },
  retry_folder_failures: { mode: 'async', args: ['folderId'] },
  recover_orphan_file: { mode: 'async', args: ['cipheredPath'] },
  scan_folder_for_orphan_files: { mode: 'async', args: ['folderId'] },
  uninstall_zul: { mode: 'async', args: [] },
  check_for_update: { mode: 'async', args: [] },
  download_update: { mode: 'async', args: ['url', 'expectedSha256'] },
} as const satisfies { [K in CommandName]: CommandRow<K> };

/** The argument keys of each command's type that its row leaves out: none, or the type check fails. */
type UnlistedKeys = {
  [K in CommandName]: Exclude<ArgKey<K>, (typeof COMMAND_TABLE)[K]['args'][number]>;
}[CommandName];
type Holds<T extends true> = T;
export type EveryArgumentKeyListed = Holds<[UnlistedKeys] extends [never] ? true : false>;

/** The events the program sends to the page, with their payloads. */
export interface Events {
  'close-requested': null;
  'window-close-warning': null;
  'startup-recovery-complete': null;
  'folder-relocked': null;
  'tray-lock-all': null;
  'lock-progress': LockProgressPayload;
  'folder-stats-updated': number;
  'folder-healed': string;
  'uninstall-progress': UninstallProgressPayload;
  /** What a relock before an exit or a close waits for (the busy text), then null when the wait ends. */
  'lock-waiting': string | null;
  /** A background pass left some folder reading otherwise than before (a repair, a volume gone or back). */
  'folder-state-changed': null;
}

export type EventName = keyof Events;

/** Every event name, so the table is checked against the program's own list. */
export const EVENT_NAMES = {
  'close-requested': true,
  'window-close-warning': true,
  'startup-recovery-complete': true,
  'folder-relocked': true,
  'tray-lock-all': true,
  'lock-progress': true,
  'folder-stats-updated': true,
  'folder-healed': true,
  'uninstall-progress': true,
  'lock-waiting': true,
  'folder-state-changed': true,
} as const satisfies Record<EventName, true>;

/** The shell's own operations that the page uses. */
export interface BiometricStatus {
  biometry_type: number;
  is_available: boolean;
  error: string | null;
  error_code: string | null;
}

export interface ShellOps {
  'event:listen': { args: { event: string }; answer: number };
  'event:unlisten': { args: { event: string; id: number }; answer: null };
  'app:version': { args: NoArgs; answer: string };
  'window:set_focus': { args: NoArgs; answer: null };
  'window:start_dragging': { args: NoArgs; answer: null };
  'window:toggle_maximize': { args: NoArgs; answer: null };
  'dialog:open': { args: { directory: boolean; multiple: boolean; title?: string }; answer: string | null };
  'biometric:status': { args: NoArgs; answer: BiometricStatus };
  'biometric:authenticate': { args: { reason: string; allow_device_credential: boolean }; answer: null };
}

export type ShellOpName = keyof ShellOps;

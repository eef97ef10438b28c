// The selected folder's card (status, progress, path, session, contents, failures) and its actions.

import type { ComponentChildren } from 'preact';

import {
  contents_text,
  failed_count_text,
  failure_summary,
  format_remaining,
  format_size,
  is_lock_failure,
  is_not_found,
  phase_words,
  status_label,
} from '../../lib/format';
import { progress_percent, progress_text, type FolderProgress } from '../../lib/progress';
import type { FailureRecord, FolderView } from '../../shell/commands';
import { has_session, StatusMark } from './FolderSidebar';
import { PadlockClosedIcon, PadlockOpenIcon, RevealIcon } from '../../ui/icons';

export interface FolderDetailCardProps {
  folder: FolderView;
  progress: FolderProgress | undefined;
  relocking: boolean;
  nowMs: number;
  failureDetails: FailureRecord[];
  failureDetailsOpen: boolean;
  removeArmed: boolean;
  volumeRecheckBusy: boolean;
  onUnlock: () => void;
  onLock: () => void;
  onRemove: () => void;
  onRetryFailures: () => void;
  onReveal: () => void;
  onRecheckVolume: () => void;
  onToggleDetails: () => void;
}

/** The "Session" value: "Relocking…", "Expired" or "{remaining} remaining". */
export function session_text(expiresAt: number, relocking: boolean, nowMs: number): string {
  if (relocking) return 'Relocking…';
  const remaining = format_remaining(expiresAt, nowMs);
  return remaining === 'Expired' ? 'Expired' : `${remaining} remaining`;
}

function ProgressBlock({ entry }: { entry: FolderProgress }) {
  return (
    <div class="dash-progress" data-testid="folder-progress">
      <div class="dash-progress-track">
        {/* A new bar when the count begins, so its width does not slide down from the full pulsing bar
            while the text already reads the count. */}
        <div
          key={entry.indeterminate ? 'pulse' : 'count'}
          class={`dash-progress-bar${entry.indeterminate ? ' dash-progress-bar-pulse animate-pulse' : ''}`}
          style={{ width: entry.indeterminate ? '100%' : `${progress_percent(entry)}%` }}
        />
      </div>
      <div class="dash-progress-text">{progress_text(entry)}</div>
    </div>
  );
}

function Row({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="dash-card-row">
      <span class="dash-card-row-label">{label}</span>
      <span class="dash-card-row-value">{children}</span>
    </div>
  );
}

function FailureSection(props: FolderDetailCardProps) {
  const { folder, failureDetails } = props;
  const n = failureDetails.length > 0 ? failureDetails.length : folder.failure_count;
  const open = props.failureDetailsOpen && failureDetails.length > 0;
  return (
    <div class="dash-failures" data-testid="failure-section">
      <div class="dash-failures-head">
        <span class="dash-failures-warning">⚠</span>
        <span class="dash-failures-summary">{failure_summary(folder.partial_target, n)}</span>
        {failureDetails.length > 0 && (
          <button type="button" class="dash-text-accent" onClick={props.onToggleDetails}>
            {props.failureDetailsOpen ? 'Close' : 'Details'}
          </button>
        )}
      </div>
      {open && (
        <ul class="dash-failure-list animate-slide-up">
          {failureDetails.map((f, i) => (
            <li key={i} class="dash-failure">
              <div class="dash-failure-first">
                <span class={is_lock_failure(f.operation) ? 'dash-failure-op dash-failure-op-lock' : 'dash-failure-op'}>
                  {f.operation.toUpperCase()}
                </span>
                <span class="label-tertiary"> · </span>
                <span>while {phase_words(f.phase)}</span>
              </div>
              <div class="dash-failure-path" title={f.path}>
                {f.path}
              </div>
              <div class="dash-failure-reason">{f.reason}</div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function RemoveButton({ label, armed, onClick }: { label: string; armed: boolean; onClick: () => void }) {
  return (
    <button type="button" class={`dash-text-button${armed ? ' dash-remove-armed' : ''}`} onClick={onClick}>
      {armed ? 'Click again to confirm removal' : label}
    </button>
  );
}

function Actions(props: FolderDetailCardProps) {
  const { folder } = props;
  if (!folder.volume_offline && is_not_found(folder)) {
    return (
      <div class="dash-actions">
        <div class="dash-offline-box" data-testid="not-found-box">
          <p>
            ZUL can't find this folder where it was, locked or unlocked. If you moved or renamed it, put it back
            and look again. If it was deleted, remove it from ZUL; a folder moved elsewhere stays concealed.
          </p>
          <button type="button" class="dash-outlined-button" disabled={props.progress !== undefined} onClick={props.onRetryFailures}>
            {props.progress !== undefined ? 'Looking…' : 'Retry'}
          </button>
        </div>
        <RemoveButton label="Remove from ZUL" armed={props.removeArmed} onClick={props.onRemove} />
      </div>
    );
  }
  if (folder.volume_offline) {
    return (
      <div class="dash-actions">
        <div class="dash-offline-box">
          <p>This folder's volume isn't currently available. Reconnect the drive or network share, then retry.</p>
          <button
            type="button"
            class="dash-outlined-button"
            disabled={props.volumeRecheckBusy}
            onClick={props.onRecheckVolume}
          >
            {props.volumeRecheckBusy ? 'Checking…' : 'Retry'}
          </button>
        </div>
        {/* The drive may never come back: the folder can still leave the list, and the user is told that
            its copy on the drive stays concealed. */}
        {folder.status !== 'unlocked' && (
          <p class="dash-remove-warning" data-testid="offline-remove-warning">
            Removing it from ZUL leaves the folder on the drive concealed. Once the drive is back, Scan for
            orphaned folders in Settings can adopt it again.
          </p>
        )}
        <RemoveButton label="Remove from ZUL" armed={props.removeArmed} onClick={props.onRemove} />
      </div>
    );
  }
  switch (folder.status) {
    case 'locked':
      return (
        <div class="dash-actions">
          <button type="button" class="dash-accent-button" onClick={props.onUnlock}>
            <PadlockOpenIcon />
            <span>Unlock</span>
          </button>
          <RemoveButton label="Unlock & Remove from ZUL" armed={props.removeArmed} onClick={props.onRemove} />
        </div>
      );
    case 'unlocked': {
      const busy = props.progress !== undefined;
      return (
        <div class="dash-actions">
          <button type="button" class="dash-outlined-button" disabled={busy} onClick={props.onLock}>
            <PadlockClosedIcon />
            <span>{busy ? 'Locking…' : 'Lock Now'}</span>
          </button>
          <RemoveButton label="Remove Folder" armed={props.removeArmed} onClick={props.onRemove} />
        </div>
      );
    }
    case 'partial_failure':
    case 'recovery_required':
      return (
        <div class="dash-actions">
          <button type="button" class="dash-outlined-button" onClick={props.onRetryFailures}>
            <span>Retry failures</span>
          </button>
          {folder.status === 'partial_failure' && folder.partial_target === 'locked' && (
            <button type="button" class="dash-outlined-button" onClick={props.onUnlock}>
              <PadlockOpenIcon />
              <span>Unlock Now</span>
            </button>
          )}
          {folder.status === 'partial_failure' && folder.partial_target === 'unlocked' && (
            <button type="button" class="dash-outlined-button" onClick={props.onLock}>
              <PadlockClosedIcon />
              <span>Lock Now</span>
            </button>
          )}
        </div>
      );
    default:
      return null;
  }
}

export function FolderDetailCard(props: FolderDetailCardProps) {
  const { folder, progress } = props;
  const notFound = is_not_found(folder);
  // The counts of a folder that is not found are those of what it was: they are left out.
  const counted = (folder.status === 'locked' || folder.status === 'partial_failure') && !notFound;
  const contents = contents_text(folder.locked_file_count, folder.locked_dir_count);
  return (
    <div class="dash-detail animate-slide-up" data-testid="folder-card" data-folder-id={folder.id}>
      <div class="dash-card shadow-card">
        <div class="dash-status-line">
          <StatusMark folder={folder} size="card" />
          <span class="dash-status-word">{status_label(folder.status, folder.partial_target)}</span>
          {folder.volume_offline && (
            <>
              <span class="dash-pill">Volume offline</span>
              <button
                type="button"
                class="dash-pill-button"
                disabled={props.volumeRecheckBusy}
                onClick={props.onRecheckVolume}
              >
                {props.volumeRecheckBusy ? 'Checking…' : 'Retry'}
              </button>
            </>
          )}
          {folder.failure_count > 0 && !notFound && (
            <span class="dash-failed-count">{failed_count_text(folder.failure_count)}</span>
          )}
        </div>
        {progress && <ProgressBlock entry={progress} />}
        <div class="dash-card-rows">
          <Row label={notFound ? 'Last seen at' : 'Path'}>
            <span class="dash-path" title={folder.path}>
              {folder.path}
            </span>
            {folder.status === 'unlocked' && !folder.volume_offline && (
              <button
                type="button"
                class="dash-icon-button"
                title="Show in file manager"
                aria-label="Show in file manager"
                onClick={props.onReveal}
              >
                <RevealIcon />
              </button>
            )}
          </Row>
          {has_session(folder) && (
            <Row label="Session">
              <span class="dash-mono">{session_text(folder.session_expires_at, props.relocking, props.nowMs)}</span>
            </Row>
          )}
          {counted && (
            <>
              <Row label="Contents">
                {contents === null ? <span class="label-tertiary">counting…</span> : <span>{contents}</span>}
              </Row>
              <Row label="Size">
                {folder.locked_total_bytes === null ? (
                  <span class="label-tertiary">—</span>
                ) : (
                  <span>{format_size(folder.locked_total_bytes)}</span>
                )}
              </Row>
            </>
          )}
        </div>
        {folder.status === 'partial_failure' && !notFound && <FailureSection {...props} />}
      </div>
      <Actions {...props} />
    </div>
  );
}

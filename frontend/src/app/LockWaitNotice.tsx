// While an exit or "Lock & Close" waits for a running operation before it can lock, says so and names
// what it waits for (the program's "lock-waiting" event: the busy text, then null when the wait ends).

import { useEffect, useState } from 'preact/hooks';

import { listen } from '../shell';
import './lock_wait_notice.css';

export function LockWaitNotice() {
  const [waitingFor, setWaitingFor] = useState<string | null>(null);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen('lock-waiting', (payload) => setWaitingFor(payload)).then(
      (u) => {
        if (gone) u();
        else unlisten = u;
      },
      (error: unknown) => console.error('Could not listen to an event:', error),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
  if (waitingFor === null) return null;
  return (
    <div class="lock-wait-notice" role="status" aria-live="polite" data-testid="lock-wait-notice">
      <div class="lock-wait-title">Locking your folders…</div>
      <div class="lock-wait-detail">Waiting for the running operation to finish first.</div>
      <div class="lock-wait-holder">{waitingFor}</div>
    </div>
  );
}

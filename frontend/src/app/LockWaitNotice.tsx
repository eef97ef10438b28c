// While an exit or "Lock & Close" waits for a running operation before it can lock, says so and names
// what it waits for (the program's "lock-waiting" event: the busy text, then null when the wait ends).

import { signal } from '@preact/signals';

import { busy_holder_sentence } from '../lib/format';
import { use_created, use_event } from '../ui/hooks';
import './lock_wait_notice.css';

export function LockWaitNotice() {
  const waitingFor = use_created(() => signal<string | null>(null));
  use_event('lock-waiting', (busy) => {
    waitingFor.value = busy;
  });
  if (waitingFor.value === null) return null;
  return (
    <div class="lock-wait-notice" role="status" aria-live="polite" data-testid="lock-wait-notice">
      <div class="lock-wait-title">Locking your folders…</div>
      <div class="lock-wait-detail">Waiting for the running operation to finish first.</div>
      <div class="lock-wait-holder">{busy_holder_sentence(waitingFor.value)}</div>
    </div>
  );
}

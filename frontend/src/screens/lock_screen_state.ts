// The lock screen's state and flows: the PIN check, the biometric check and the revealing of the stored
// PIN.  LockScreen creates one per showing and draws it.

import { signal } from '@preact/signals';
import { createRef } from 'preact';

import { take_early_keys } from '../lib/early_keys';
import { error_text } from '../lib/error_text';
import { biometric_authenticate, biometric_status, invoke } from '../shell';
import type { Alive, Latest } from '../ui/hooks';
import { timed_value } from '../ui/timed_value';
import type { LockScreenProps } from './LockScreen';

export const PIN_AUTO_SUBMIT_LENGTH = 6;
export const WRONG_PIN_SHAKE_MS = 500;
export const PIN_REVEAL_MS = 10000;
const UNLOCK_REASON = 'Unlock Zulvane';
const REVEAL_REASON = 'Reveal your PIN';
/** A system check that was refused or cancelled; the PIN still works. */
export const CHECK_FAILED = "Couldn't verify you — try again or type your PIN";

/** One showing of the lock screen; `props` are the screen's latest, `alive` turns false when it goes. */
export function create_lock_screen_state(props: Latest<LockScreenProps>, alive: Alive) {
  const entry = signal('');
  const error = signal('');
  const verifying = signal(false);
  const authenticated = signal(false);
  const biometricAvailable = signal(false);
  const biometricBusy = signal(false);
  const revealedPin = timed_value<string | null>(null, PIN_REVEAL_MS);
  const shaking = timed_value(false, WRONG_PIN_SHAKE_MS);
  const year = new Date().getFullYear();
  const field = createRef<HTMLInputElement>();
  // The field had the focus when a check disabled it: it gets it back when the check is over.
  let refocus = false;

  function authenticate(): void {
    authenticated.value = true;
    props.current.onAuthenticated();
  }

  async function biometric_unlock(): Promise<void> {
    if (authenticated.peek() || biometricBusy.peek()) return;
    biometricBusy.value = true;
    // An earlier answer ("Wrong PIN") is not about this check.
    error.value = '';
    try {
      await biometric_authenticate(UNLOCK_REASON, false);
      if (alive.current && !authenticated.peek()) authenticate();
    } catch (failure) {
      console.error('Touch ID cancelled/failed:', failure);
      if (alive.current && !authenticated.peek()) error.value = CHECK_FAILED;
    } finally {
      biometricBusy.value = false;
    }
  }

  async function submit(pin: string): Promise<void> {
    if (pin === '' || authenticated.peek() || verifying.peek()) return;
    refocus = document.activeElement === field.current;
    verifying.value = true;
    error.value = '';
    try {
      const ok = await invoke('verify_pin', { pin });
      if (!alive.current) return;
      if (ok === true) {
        authenticate();
      } else {
        error.value = 'Wrong PIN';
        entry.value = '';
        shaking.show(true);
      }
    } catch (failure) {
      if (alive.current) error.value = error_text(failure);
    } finally {
      verifying.value = false;
    }
  }

  function on_input(value: string): void {
    entry.value = value;
    // Only a change of the entry submits by itself, so an entry that got an error answer stays put.
    if (value.length === PIN_AUTO_SUBMIT_LENGTH && !verifying.peek() && !authenticated.peek()) {
      void submit(value);
    }
  }

  /** Run when a check is over: the field that lost the focus to it takes it back. */
  function check_over(): void {
    if (refocus && !authenticated.peek()) {
      refocus = false;
      field.current?.focus();
    }
  }

  async function reveal(): Promise<void> {
    error.value = '';
    try {
      await biometric_authenticate(REVEAL_REASON, true);
      const pin = await invoke('get_stored_pin');
      if (!alive.current || typeof pin !== 'string' || pin === '') return;
      revealedPin.show(pin);
      // The button is gone with the PIN shown: the field is where the PIN just read goes.
      field.current?.focus();
    } catch (failure) {
      console.error('PIN reveal failed:', failure);
      if (alive.current) error.value = CHECK_FAILED;
    }
  }

  /** Runs once the screen has been drawn; returns the function that ends its timers. */
  function start(): () => void {
    // What was typed before the field existed belongs in it: a whole PIN, or a PIN and Enter, goes on as
    // if typed into the field.
    const early = take_early_keys();
    if (early.text !== '') {
      const text = early.text.slice(0, PIN_AUTO_SUBMIT_LENGTH);
      entry.value = text;
      if (text.length === PIN_AUTO_SUBMIT_LENGTH || early.enter) void submit(text);
    }
    biometric_status().then(
      (status) => {
        if (!alive.current) return;
        const available = status.biometry_type !== 0;
        biometricAvailable.value = available;
        // The setting as it is when the answer comes decides; a later change only shows the button.
        if (available && props.current.touchidEnabled) void biometric_unlock();
      },
      (failure: unknown) => {
        console.error('Touch ID not available:', failure);
      },
    );
    return () => {
      revealedPin.end();
      shaking.end();
    };
  }

  return {
    entry,
    error,
    verifying,
    authenticated,
    biometricAvailable,
    biometricBusy,
    revealedPin: revealedPin.value,
    shaking: shaking.value,
    year,
    field,
    biometric_unlock,
    submit,
    on_input,
    check_over,
    reveal,
    start,
  };
}

// The first run's state and flows: the step shown, the PIN being chosen and its storing, and the
// biometric step's question and choice.  OnboardingScreen creates one per showing and draws it.

import { signal } from '@preact/signals';
import { createRef } from 'preact';

import { error_text } from '../lib/error_text';
import { pin_problem } from '../lib/pin';
import { biometric_authenticate, biometric_available, invoke } from '../shell';
import type { Alive } from '../ui/hooks';

export type OnboardingStep = 1 | 2 | 3 | 4;

// The check is the lock screen's own: passing it now shows that it will let the user in later.
const ENABLE_REASON = 'Unlock Zulvane';
/** The system check before biometric unlock is turned on was refused or cancelled. */
export const ENABLE_CHECK_FAILED = "Couldn't verify you — try again or skip for now";

/** One showing of the first run (its props are read only where the screen draws them). */
export function create_onboarding_state(_props: unknown, alive: Alive) {
  const step = signal<OnboardingStep>(1);
  const pin = signal('');
  const confirmation = signal('');
  const error = signal('');
  const busy = signal(false);
  // Once setup_pin has stored the PIN, step 2 only moves on: its fields are fixed.
  const pinStored = signal(false);
  const biometricAvailable = signal(false);
  // Whether the computer's answer about its biometric check has come: until then the dots count four steps.
  const biometricKnown = signal(false);
  const alreadyEnabled = signal(false);
  const pinField = createRef<HTMLInputElement>();
  const stepBox = createRef<HTMLDivElement>();
  let enabledQuery = 0;

  // Asked at once, so that the dots count the steps shown from the first step on; the answer after the
  // PIN is stored, asked again, decides.
  void biometric_available().then((available) => {
    if (!alive.current || biometricKnown.peek()) return;
    biometricAvailable.value = available;
    biometricKnown.value = true;
  });

  /** Run once a step is drawn. */
  function step_shown(shown: OnboardingStep): void {
    // Each step's main choice takes the focus, so Enter moves on as a click would.
    if (shown === 2) pinField.current?.focus();
    else stepBox.current?.querySelector<HTMLElement>('.onboarding-main')?.focus();
    if (shown !== 3) return;
    const query = ++enabledQuery;
    invoke('is_touchid_enabled').then(
      (enabled) => {
        if (alive.current && query === enabledQuery) alreadyEnabled.value = enabled === true;
      },
      () => {
        if (alive.current && query === enabledQuery) alreadyEnabled.value = false;
      },
    );
  }

  async function submit(): Promise<void> {
    if (busy.peek()) return;
    if (pinStored.peek()) {
      error.value = '';
      step.value = biometricAvailable.peek() ? 3 : 4;
      return;
    }
    const problem = pin_problem(pin.peek(), confirmation.peek());
    if (problem !== null) {
      error.value = problem;
      return;
    }
    busy.value = true;
    error.value = '';
    try {
      await invoke('setup_pin', { pin: pin.peek() });
      const available = await biometric_available();
      if (!alive.current) return;
      pinStored.value = true;
      biometricAvailable.value = available;
      biometricKnown.value = true;
      step.value = available ? 3 : 4;
    } catch (failure) {
      if (alive.current) error.value = error_text(failure);
    } finally {
      if (alive.current) busy.value = false;
    }
  }

  async function enable(): Promise<void> {
    error.value = '';
    // Only a check that the system passed turns the setting on, as the lock screen will rely on it.
    try {
      await biometric_authenticate(ENABLE_REASON, false);
    } catch (failure) {
      console.error('Touch ID check failed:', failure);
      if (alive.current) error.value = ENABLE_CHECK_FAILED;
      return;
    }
    try {
      await invoke('enable_touchid');
      if (alive.current) step.value = 4;
    } catch (failure) {
      if (alive.current) error.value = error_text(failure);
    }
  }

  return {
    step,
    pin,
    confirmation,
    error,
    busy,
    pinStored,
    biometricAvailable,
    biometricKnown,
    alreadyEnabled,
    pinField,
    stepBox,
    step_shown,
    submit,
    enable,
    go(to: OnboardingStep): void {
      step.value = to;
    },
  };
}

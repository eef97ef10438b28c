// The first run: welcome, choose a PIN, biometric unlock when the computer offers it, a short summary.

import { useEffect, useRef, useState } from 'preact/hooks';

import { error_text } from '../lib/error_text';
import { pin_problem } from '../lib/pin';
import { biometric_available, invoke } from '../shell';
import { AlertLine } from '../ui/AlertLine';
import { FingerprintIcon, PadlockIcon } from '../ui/icons';
import './onboarding.css';

export interface OnboardingScreenProps {
  onComplete: () => void;
}

export type OnboardingStep = 1 | 2 | 3 | 4;

const STEPS: readonly OnboardingStep[] = [1, 2, 3, 4];

function StepDots({ step }: { step: OnboardingStep }) {
  return (
    <div
      class="onboarding-dots"
      role="progressbar"
      aria-label="Onboarding progress"
      aria-valuemin={1}
      aria-valuemax={4}
      aria-valuenow={step}
    >
      {STEPS.map((s) => (
        <span key={s} class={`onboarding-dot ${s === step ? 'current' : s < step ? 'done' : 'later'}`} />
      ))}
    </div>
  );
}

export function OnboardingScreen({ onComplete }: OnboardingScreenProps) {
  const [step, setStep] = useState<OnboardingStep>(1);
  const [pin, setPin] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // Once setup_pin has stored the PIN, step 2 only moves on: its fields are fixed.
  const [pinStored, setPinStored] = useState(false);
  const [biometricAvailable, setBiometricAvailable] = useState(false);
  const [alreadyEnabled, setAlreadyEnabled] = useState(false);
  const busyNow = useRef(false);
  const mounted = useRef(true);
  const pinField = useRef<HTMLInputElement>(null);
  const stepBox = useRef<HTMLDivElement>(null);
  const enabledQuery = useRef(0);

  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  useEffect(() => {
    // Each step's main choice takes the focus, so Enter moves on as a click would.
    if (step === 2) pinField.current?.focus();
    else stepBox.current?.querySelector<HTMLElement>('.onboarding-main')?.focus();
    if (step !== 3) return;
    const query = ++enabledQuery.current;
    invoke('is_touchid_enabled').then(
      (enabled) => {
        if (mounted.current && query === enabledQuery.current) setAlreadyEnabled(enabled === true);
      },
      () => {
        if (mounted.current && query === enabledQuery.current) setAlreadyEnabled(false);
      },
    );
  }, [step]);

  async function submit(): Promise<void> {
    if (busyNow.current) return;
    if (pinStored) {
      setError('');
      setStep(biometricAvailable ? 3 : 4);
      return;
    }
    const problem = pin_problem(pin, confirmation);
    if (problem !== null) {
      setError(problem);
      return;
    }
    busyNow.current = true;
    setBusy(true);
    setError('');
    try {
      await invoke('setup_pin', { pin });
      const available = await biometric_available();
      if (!mounted.current) return;
      setPinStored(true);
      setBiometricAvailable(available);
      setStep(available ? 3 : 4);
    } catch (failure) {
      if (mounted.current) setError(error_text(failure));
    } finally {
      busyNow.current = false;
      if (mounted.current) setBusy(false);
    }
  }

  async function enable(): Promise<void> {
    try {
      await invoke('enable_touchid');
      if (mounted.current) setStep(4);
    } catch (failure) {
      if (mounted.current) setError(error_text(failure));
    }
  }

  const onEnter = (event: KeyboardEvent) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      void submit();
    }
  };

  const errorLine = <AlertLine class="error-line animate-fade-in" text={error} />;

  let content;
  switch (step) {
    case 1:
      content = (
        <>
          <div class="onboarding-tile-lg">
            <PadlockIcon size={40} />
          </div>
          <h1 class="onboarding-title-2xl">Zulvane</h1>
          <p class="onboarding-lead">
            Lock any folder on your computer, unlock it briefly when needed, and ZUL relocks it automatically.
          </p>
          <p class="onboarding-note">
            This is a privacy tool, not a security product.
            <br />
            It protects against casual browsing, not forensic analysis.
          </p>
          <button type="button" class="onboarding-main" onClick={() => setStep(2)}>
            Get Started
          </button>
        </>
      );
      break;
    case 2:
      content = (
        <>
          <h1 class="onboarding-title">Choose a PIN</h1>
          <p class="onboarding-line">Your PIN locks and unlocks your folders.</p>
          {errorLine}
          <form
            class="onboarding-form"
            onSubmit={(event) => {
              event.preventDefault();
              void submit();
            }}
          >
            <label class="onboarding-label" for="onboarding-pin">
              PIN (4-6 digits)
            </label>
            <input
              id="onboarding-pin"
              ref={pinField}
              class="onboarding-pin"
              type="password"
              inputMode="numeric"
              maxLength={6}
              autoComplete="off"
              placeholder="Enter PIN"
              value={pin}
              readOnly={pinStored}
              onInput={(e) => setPin(e.currentTarget.value)}
              onKeyDown={onEnter}
            />
            <label class="onboarding-label" for="onboarding-confirm">
              Confirm PIN
            </label>
            <input
              id="onboarding-confirm"
              class="onboarding-pin"
              type="password"
              inputMode="numeric"
              maxLength={6}
              autoComplete="off"
              placeholder="Confirm PIN"
              value={confirmation}
              readOnly={pinStored}
              onInput={(e) => setConfirmation(e.currentTarget.value)}
              onKeyDown={onEnter}
            />
            <button type="submit" class="onboarding-main" disabled={busy || pin.length < 4}>
              {busy ? 'Setting up…' : 'Continue'}
            </button>
          </form>
        </>
      );
      break;
    case 3:
      content = (
        <>
          <div class="onboarding-tile">
            <FingerprintIcon size={32} />
          </div>
          <h1 class="onboarding-title">Biometric unlock</h1>
          <p class="onboarding-line">Use biometric unlock for quick access instead of typing your PIN each time.</p>
          {errorLine}
          {alreadyEnabled ? (
            <>
              <p class="onboarding-line">Biometric unlock is already enabled. You can change this later in Settings.</p>
              <button type="button" class="onboarding-main" onClick={() => setStep(4)}>
                Continue
              </button>
            </>
          ) : (
            <>
              <button type="button" class="onboarding-main" onClick={() => void enable()}>
                Enable biometric unlock
              </button>
              <button type="button" class="onboarding-skip" onClick={() => setStep(4)}>
                Skip for now
              </button>
            </>
          )}
          <button type="button" class="onboarding-back" onClick={() => setStep(2)}>
            Back
          </button>
        </>
      );
      break;
    case 4:
      content = (
        <>
          <h1 class="onboarding-title">Quick Start</h1>
          <p class="onboarding-line">You're set. Here's the TL;DR.</p>
          <ul class="onboarding-list">
            {['Add a folder', 'Unlock when you need it', 'Auto-relocks', 'Quit = lock everything'].map((item) => (
              <li key={item}>
                <span class="onboarding-bullet" aria-hidden="true">
                  •
                </span>
                <strong>{item}</strong>
              </li>
            ))}
          </ul>
          <button type="button" class="onboarding-main" onClick={onComplete}>
            Get started
          </button>
          {/* Back retraces the way forward: without the biometric facility step 3 was never shown. */}
          <button type="button" class="onboarding-back" onClick={() => setStep(biometricAvailable ? 3 : 2)}>
            Back
          </button>
        </>
      );
      break;
  }

  return (
    <div class="screen backdrop-center onboarding-screen" data-screen="onboarding" data-step={step}>
      <div class="titlebar drag-region onboarding-drag" data-zul-drag-region />
      <div class="onboarding-content animate-slide-up">
        {step > 1 && <StepDots step={step} />}
        <div class="onboarding-step" ref={stepBox}>
          {content}
        </div>
      </div>
    </div>
  );
}

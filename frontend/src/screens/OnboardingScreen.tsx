// The first run: welcome, choose a PIN, biometric unlock when the computer offers it, a short summary.

import { useEffect } from 'preact/hooks';

import { AlertLine } from '../ui/AlertLine';
import { use_component_state } from '../ui/hooks';
import { FingerprintIcon, PadlockIcon } from '../ui/icons';
import { create_onboarding_state, type OnboardingStep } from './onboarding_state';
import './onboarding.css';

export interface OnboardingScreenProps {
  onComplete: () => void;
}

const ALL_STEPS: readonly OnboardingStep[] = [1, 2, 3, 4];
const WITHOUT_BIOMETRIC: readonly OnboardingStep[] = [1, 2, 4];

/** One dot per step the user is shown: once the computer is known to have no biometric check, three. */
function StepDots({ step, steps }: { step: OnboardingStep; steps: readonly OnboardingStep[] }) {
  return (
    <div
      class="onboarding-dots"
      role="progressbar"
      aria-label="Onboarding progress"
      aria-valuemin={1}
      aria-valuemax={steps.length}
      aria-valuenow={steps.indexOf(step) + 1}
    >
      {steps.map((s) => (
        <span key={s} class={`onboarding-dot ${s === step ? 'current' : s < step ? 'done' : 'later'}`} />
      ))}
    </div>
  );
}

/** A PIN field takes digits only, at most 6: anything else typed or pasted is dropped as it comes. */
function digits_only(field: HTMLInputElement): string {
  const digits = field.value.replace(/[^0-9]/g, '').slice(0, 6);
  if (field.value !== digits) field.value = digits;
  return digits;
}

export function OnboardingScreen(props: OnboardingScreenProps) {
  const { onComplete } = props;
  const s = use_component_state(props, create_onboarding_state);
  const step = s.step.value;
  const pin = s.pin.value;
  const pinStored = s.pinStored.value;
  const biometricAvailable = s.biometricAvailable.value;
  useEffect(() => s.step_shown(step), [step]);
  const { submit, enable, go } = s;

  const onEnter = (event: KeyboardEvent) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      void submit();
    }
  };

  const errorLine = <AlertLine class="error-line animate-fade-in" text={s.error.value} />;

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
          <button type="button" class="onboarding-main" onClick={() => go(2)}>
            Get Started
          </button>
        </>
      );
      break;
    case 2:
      content = (
        <>
          <h1 class="onboarding-title">Choose a PIN</h1>
          <p class="onboarding-line">
            {pinStored ? 'Your PIN is set. Continue to go on.' : 'Your PIN locks and unlocks your folders.'}
          </p>
          {/* The line's place is kept while it is empty, so the form does not move when it shows. */}
          <div class="onboarding-error-slot">{errorLine}</div>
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
              ref={s.pinField}
              class="onboarding-pin"
              type="password"
              inputMode="numeric"
              maxLength={6}
              autoComplete="off"
              placeholder="Enter PIN"
              value={pin}
              readOnly={pinStored}
              onInput={(e) => {
                s.pin.value = digits_only(e.currentTarget);
              }}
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
              value={s.confirmation.value}
              readOnly={pinStored}
              onInput={(e) => {
                s.confirmation.value = digits_only(e.currentTarget);
              }}
              onKeyDown={onEnter}
            />
            <button type="submit" class="onboarding-main" disabled={s.busy.value || pin.length < 4}>
              {s.busy.value ? 'Setting up…' : 'Continue'}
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
          {s.alreadyEnabled.value ? (
            <>
              <p class="onboarding-line">Biometric unlock is already enabled. You can change this later in Settings.</p>
              <button type="button" class="onboarding-main" onClick={() => go(4)}>
                Continue
              </button>
            </>
          ) : (
            <>
              <button type="button" class="onboarding-main" onClick={() => void enable()}>
                Enable biometric unlock
              </button>
              <button type="button" class="onboarding-skip" onClick={() => go(4)}>
                Skip for now
              </button>
            </>
          )}
          <button type="button" class="onboarding-back" onClick={() => go(2)}>
            Back
          </button>
        </>
      );
      break;
    case 4:
      content = (
        <>
          <h1 class="onboarding-title">Quick Start</h1>
          <p class="onboarding-line">You're set. In short:</p>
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
            Start Using ZUL
          </button>
          {/* Back retraces the way forward: without the biometric facility step 3 was never shown. */}
          <button type="button" class="onboarding-back" onClick={() => go(biometricAvailable ? 3 : 2)}>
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
        {step > 1 && (
          <StepDots step={step} steps={s.biometricKnown.value && !biometricAvailable ? WITHOUT_BIOMETRIC : ALL_STEPS} />
        )}
        <div class="onboarding-step" ref={s.stepBox}>
          {content}
        </div>
      </div>
    </div>
  );
}

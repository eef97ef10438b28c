// First-run onboarding: set a PIN, then on to the lock screen.  (Stand-in until the screen is built.)

export interface OnboardingScreenProps {
  onComplete: () => void;
}

export function OnboardingScreen(_props: OnboardingScreenProps) {
  return (
    <div class="screen backdrop-center" data-screen="onboarding">
      <div class="titlebar drag-region" data-zul-drag-region />
      <p class="placeholder-text">Onboarding</p>
    </div>
  );
}

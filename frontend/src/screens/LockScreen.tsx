// The lock screen: PIN entry and the biometric check.  (Stand-in until the screen is built.)

export interface LockScreenProps {
  onAuthenticated: () => void;
  touchidEnabled: boolean;
}

export function LockScreen(_props: LockScreenProps) {
  return (
    <div class="screen backdrop-center" data-screen="auth">
      <div class="titlebar drag-region" data-zul-drag-region />
      <p class="placeholder-text">Lock screen</p>
    </div>
  );
}

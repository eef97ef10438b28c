// The lock screen: the PIN, or the system's biometric check when the user turned it on, lets the user
// in; "Forgot your PIN?" shows the stored PIN for a while after a system check.

import { useEffect } from 'preact/hooks';

import { AlertLine } from '../ui/AlertLine';
import { use_component_state } from '../ui/hooks';
import { FingerprintIcon } from '../ui/icons';
import { create_lock_screen_state, PIN_AUTO_SUBMIT_LENGTH } from './lock_screen_state';
import './lock_screen.css';

export interface LockScreenProps {
  onAuthenticated: () => void;
  touchidEnabled: boolean;
}

export const FOOTER_NOTICE = 'Copyright © the Zulvane developers';
export const SUPPORT_ADDRESS = 'support@zulvane.example';

export function LockScreen(props: LockScreenProps) {
  const { touchidEnabled } = props;
  const s = use_component_state(props, create_lock_screen_state);
  useEffect(() => s.start(), []);
  const biometricAvailable = s.biometricAvailable.value;
  const verifying = s.verifying.value;
  // The field takes the focus at the start and whenever the biometric path is out of use.
  useEffect(() => {
    if (!(touchidEnabled && biometricAvailable)) s.field.current?.focus();
  }, [touchidEnabled, biometricAvailable]);
  // A field disabled during a check loses the focus; it gets it back when the check is over.
  useEffect(() => {
    if (!verifying) s.check_over();
  }, [verifying]);

  const biometricBusy = s.biometricBusy.value;
  const revealedPin = s.revealedPin.value;
  const biometricShown = biometricAvailable && touchidEnabled;
  return (
    <div class="screen backdrop-center lock-screen" data-screen="auth">
      <div class="titlebar drag-region lock-drag" data-zul-drag-region />
      <div class="lock-centre">
        <div class="lock-column animate-fade-in">
          <img class="lock-picture animate-scale-in" src="/icon.png" alt="Zulvane" draggable={false} />
          <h1 class="lock-title">Zulvane</h1>
          <p class="lock-tagline">No vaults. Just folders.</p>
          <AlertLine class="lock-error animate-fade-in" text={s.error.value} />
          {biometricShown && (
            <>
              <button
                type="button"
                class="lock-biometric"
                disabled={biometricBusy}
                onClick={() => void s.biometric_unlock()}
              >
                <FingerprintIcon size={24} class="lock-biometric-icon" />
                <span>{biometricBusy ? 'Waiting for biometric…' : 'Use biometric'}</span>
              </button>
              <div class="lock-divider" aria-hidden="true">
                <span class="lock-divider-line" />
                <span>or</span>
                <span class="lock-divider-line" />
              </div>
            </>
          )}
          <div class={`lock-pin-wrap${s.shaking.value ? ' animate-shake' : ''}`}>
            <input
              ref={s.field}
              class="lock-pin"
              type="password"
              inputMode="numeric"
              maxLength={PIN_AUTO_SUBMIT_LENGTH}
              autoComplete="off"
              placeholder="PIN"
              aria-label="PIN"
              value={s.entry.value}
              disabled={verifying || s.authenticated.value}
              onInput={(e) => s.on_input(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void s.submit(e.currentTarget.value);
                }
              }}
            />
          </div>
          {revealedPin !== null ? (
            <p class="lock-revealed animate-fade-in">
              Your PIN is <strong>{revealedPin}</strong>
            </p>
          ) : (
            biometricAvailable && (
              <button type="button" class="lock-forgot" onClick={() => void s.reveal()}>
                Forgot your PIN?
              </button>
            )
          )}
        </div>
      </div>
      <footer class="lock-footer">
        <p>
          {FOOTER_NOTICE} {s.year}
        </p>
        <p>
          <a class="lock-mail" href={`mailto:${SUPPORT_ADDRESS}`}>
            {SUPPORT_ADDRESS}
          </a>
        </p>
      </footer>
    </div>
  );
}

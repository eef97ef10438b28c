// The lock screen: the PIN, or the system's biometric check when the user turned it on, lets the user
// in; "Forgot your PIN?" shows the stored PIN for a while after a system check.

import { useEffect, useRef, useState } from 'preact/hooks';

import { take_early_keys } from '../lib/early_keys';
import { error_text } from '../lib/error_text';
import { biometric_authenticate, biometric_status, invoke } from '../shell';
import { AlertLine } from '../ui/AlertLine';
import { FingerprintIcon } from '../ui/icons';
import './lock_screen.css';

export interface LockScreenProps {
  onAuthenticated: () => void;
  touchidEnabled: boolean;
}

export const PIN_AUTO_SUBMIT_LENGTH = 6;
export const WRONG_PIN_SHAKE_MS = 500;
export const PIN_REVEAL_MS = 10000;
const UNLOCK_REASON = 'Unlock Zulvane';
const REVEAL_REASON = 'Reveal your PIN';

export const FOOTER_NOTICE = 'Copyright © the Zulvane developers';
export const SUPPORT_ADDRESS = 'support@zulvane.example';

export function LockScreen({ onAuthenticated, touchidEnabled }: LockScreenProps) {
  const [entry, setEntry] = useState('');
  const [error, setError] = useState('');
  const [verifying, setVerifying] = useState(false);
  const [authenticated, setAuthenticated] = useState(false);
  const [biometricAvailable, setBiometricAvailable] = useState(false);
  const [biometricBusy, setBiometricBusy] = useState(false);
  const [revealedPin, setRevealedPin] = useState<string | null>(null);
  const [shaking, setShaking] = useState(false);
  const [year] = useState(() => new Date().getFullYear());

  // The guards read and written synchronously, whatever has been drawn yet.
  const authenticatedNow = useRef(false);
  const verifyingNow = useRef(false);
  const biometricBusyNow = useRef(false);
  const touchidNow = useRef(touchidEnabled);
  touchidNow.current = touchidEnabled;
  const onAuthenticatedNow = useRef(onAuthenticated);
  onAuthenticatedNow.current = onAuthenticated;
  const mounted = useRef(true);
  const field = useRef<HTMLInputElement>(null);
  const refocus = useRef(false);
  const revealTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shakeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  function authenticate(): void {
    authenticatedNow.current = true;
    setAuthenticated(true);
    onAuthenticatedNow.current();
  }

  async function biometric_unlock(): Promise<void> {
    if (authenticatedNow.current || biometricBusyNow.current) return;
    biometricBusyNow.current = true;
    setBiometricBusy(true);
    try {
      await biometric_authenticate(UNLOCK_REASON, false);
      if (mounted.current && !authenticatedNow.current) authenticate();
    } catch (failure) {
      console.error('Touch ID cancelled/failed:', failure);
    } finally {
      biometricBusyNow.current = false;
      if (mounted.current) setBiometricBusy(false);
    }
  }

  // What was typed before the field existed belongs in it: a whole PIN, or a PIN and Enter, goes on as if
  // typed into the field.
  useEffect(() => {
    const early = take_early_keys();
    if (early.text === '') return;
    const text = early.text.slice(0, PIN_AUTO_SUBMIT_LENGTH);
    setEntry(text);
    if (text.length === PIN_AUTO_SUBMIT_LENGTH || early.enter) void submit(text);
  }, []);

  useEffect(() => {
    biometric_status().then(
      (status) => {
        if (!mounted.current) return;
        const available = status.biometry_type !== 0;
        setBiometricAvailable(available);
        if (available && touchidNow.current) void biometric_unlock();
      },
      (failure: unknown) => {
        console.error('Touch ID not available:', failure);
      },
    );
    return () => {
      mounted.current = false;
      if (revealTimer.current !== null) clearTimeout(revealTimer.current);
      if (shakeTimer.current !== null) clearTimeout(shakeTimer.current);
    };
  }, []);

  // The field takes the focus at the start and whenever the biometric path is out of use.
  useEffect(() => {
    if (!(touchidEnabled && biometricAvailable)) field.current?.focus();
  }, [touchidEnabled, biometricAvailable]);

  // A field disabled during a check loses the focus; it gets it back when the check is over.
  useEffect(() => {
    if (!verifying && refocus.current && !authenticatedNow.current) {
      refocus.current = false;
      field.current?.focus();
    }
  }, [verifying]);

  async function submit(pin: string): Promise<void> {
    if (pin === '' || authenticatedNow.current || verifyingNow.current) return;
    verifyingNow.current = true;
    refocus.current = document.activeElement === field.current;
    setVerifying(true);
    setError('');
    try {
      const ok = await invoke('verify_pin', { pin });
      if (!mounted.current) return;
      if (ok === true) {
        authenticate();
      } else {
        setError('Wrong PIN');
        setEntry('');
        setShaking(true);
        if (shakeTimer.current !== null) clearTimeout(shakeTimer.current);
        shakeTimer.current = setTimeout(() => {
          shakeTimer.current = null;
          setShaking(false);
        }, WRONG_PIN_SHAKE_MS);
      }
    } catch (failure) {
      if (mounted.current) setError(error_text(failure));
    } finally {
      verifyingNow.current = false;
      if (mounted.current) setVerifying(false);
    }
  }

  function on_input(value: string): void {
    setEntry(value);
    // Only a change of the entry submits by itself, so an entry that got an error answer stays put.
    if (value.length === PIN_AUTO_SUBMIT_LENGTH && !verifyingNow.current && !authenticatedNow.current) {
      void submit(value);
    }
  }

  async function reveal(): Promise<void> {
    try {
      await biometric_authenticate(REVEAL_REASON, true);
      const pin = await invoke('get_stored_pin');
      if (!mounted.current || typeof pin !== 'string' || pin === '') return;
      setRevealedPin(pin);
      if (revealTimer.current !== null) clearTimeout(revealTimer.current);
      revealTimer.current = setTimeout(() => {
        revealTimer.current = null;
        setRevealedPin(null);
      }, PIN_REVEAL_MS);
    } catch {
      // A refused check or command shows nothing.
    }
  }

  const biometricShown = biometricAvailable && touchidEnabled;
  return (
    <div class="screen backdrop-center lock-screen" data-screen="auth">
      <div class="titlebar drag-region lock-drag" data-zul-drag-region />
      <div class="lock-centre">
        <div class="lock-column animate-fade-in">
          <img class="lock-picture animate-scale-in" src="/icon.png" alt="Zulvane" draggable={false} />
          <h1 class="lock-title">Zulvane</h1>
          <p class="lock-tagline">No vaults. Just folders.</p>
          <AlertLine class="lock-error animate-fade-in" text={error} />
          {biometricShown && (
            <>
              <button
                type="button"
                class="lock-biometric"
                disabled={biometricBusy}
                onClick={() => void biometric_unlock()}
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
          <div class={`lock-pin-wrap${shaking ? ' animate-shake' : ''}`}>
            <input
              ref={field}
              class="lock-pin"
              type="password"
              inputMode="numeric"
              maxLength={PIN_AUTO_SUBMIT_LENGTH}
              autoComplete="off"
              placeholder="PIN"
              aria-label="PIN"
              value={entry}
              disabled={verifying || authenticated}
              onInput={(e) => on_input(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void submit(e.currentTarget.value);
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
              <button type="button" class="lock-forgot" onClick={() => void reveal()}>
                Forgot your PIN?
              </button>
            )
          )}
        </div>
      </div>
      <footer class="lock-footer">
        <p>
          {FOOTER_NOTICE} {year}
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

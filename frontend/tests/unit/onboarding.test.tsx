import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { OnboardingScreen } from '../../src/screens/OnboardingScreen';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';
import { clean_up_after_each, settle } from './fixtures';

let shell: FakeShell;
let onComplete: ReturnType<typeof vi.fn<() => void>>;

const WINDOWS_HELLO = { biometry_type: 1, is_available: true, error: null, error_code: null };

beforeEach(() => {
  vi.useFakeTimers();
  shell = install_fake_shell();
  shell.answer('setup_pin', null).answer('is_touchid_enabled', false).answer('enable_touchid', null);
  onComplete = vi.fn<() => void>();
});

clean_up_after_each();

const step = () => Number(document.querySelector('[data-screen="onboarding"]')?.getAttribute('data-step'));
const pinField = () => screen.getByLabelText('PIN (4-6 digits)') as HTMLInputElement;
const confirmField = () => screen.getByLabelText('Confirm PIN') as HTMLInputElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const errorLine = () => screen.queryByRole('alert')?.textContent ?? null;

async function click(name: string): Promise<void> {
  fireEvent.click(button(name));
  await settle();
}

function type(field: HTMLInputElement, text: string): void {
  fireEvent.input(field, { target: { value: text } });
}

/** Mounts the screen and goes on to the PIN step. */
async function on_pin_step(): Promise<void> {
  render(<OnboardingScreen onComplete={onComplete} />);
  await click('Get Started');
}

/** Stores a good PIN; returns on the step that follows. */
async function store_pin(pin = '1234'): Promise<void> {
  await on_pin_step();
  type(pinField(), pin);
  type(confirmField(), pin);
  await click('Continue');
}

describe('the welcome step', () => {
  // The computer is asked about its biometric check as the first run opens: the PIN step's dots count
  // the steps that will be shown.
  it.each([
    ['no answer yet', 'held', '4'],
    ['no biometrics', { biometry_type: 0, is_available: false, error: 'none', error_code: null }, '3'],
    ['a failed status query', 'failed', '3'],
    ['Windows Hello', WINDOWS_HELLO, '4'],
  ] as const)('shows its texts without step dots and "Get Started" leads to the PIN step with the focus in the PIN field (%s)', async (_name, status, count) => {
    if (status === 'held') shell.hold('biometric:status');
    else if (status === 'failed') shell.fail('biometric:status', 'Operation biometric:status is not supported on this platform');
    else shell.answer('biometric:status', status);
    render(<OnboardingScreen onComplete={onComplete} />);
    expect(step()).toBe(1);
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.getByText('This is a privacy tool, not a security product.', { exact: false })).toBeTruthy();
    await click('Get Started');
    expect(step()).toBe(2);
    expect(document.activeElement).toBe(pinField());
    const dots = screen.getByRole('progressbar', { name: 'Onboarding progress' });
    expect([dots.getAttribute('aria-valuemin'), dots.getAttribute('aria-valuemax'), dots.getAttribute('aria-valuenow')]).toEqual(['1', count, '2']);
  });
});

describe('the PIN step', () => {
  it.each([
    ['four digits', '1234', '1234', 'click', null],
    ['six digits', '123456', '123456', 'enter-confirm', null],
    ['three digits by Enter although Continue is disabled', '123', '123', 'enter-pin', 'PIN must be 4-6 digits'],
    ['letters, dropped as typed', 'abcd', 'abcd', 'enter-pin', 'PIN must be 4-6 digits'],
    ['digits with a letter, the letter dropped', '12a4', '12a4', 'enter-pin', 'PIN must be 4-6 digits'],
    ['a five-digit confirmation', '1234', '12345', 'click', 'PINs do not match'],
    ['an empty confirmation', '1234', '', 'enter-pin', 'PINs do not match'],
  ])('%s', async (_name, pin, confirmation, how, error) => {
    await on_pin_step();
    type(pinField(), pin);
    type(confirmField(), confirmation);
    if (how === 'click') fireEvent.click(button('Continue'));
    else fireEvent.keyDown(how === 'enter-pin' ? pinField() : confirmField(), { key: 'Enter' });
    await settle();
    if (error === null) {
      expect(shell.calls_of('setup_pin')).toEqual([{ pin }]);
      expect(step()).toBe(4);
    } else {
      expect(shell.calls_of('setup_pin')).toEqual([]);
      expect(step()).toBe(2);
      expect(errorLine()).toBe(error);
      const digits = (text: string) => text.replace(/[^0-9]/g, '');
      expect([pinField().value, confirmField().value]).toEqual([digits(pin), digits(confirmation)]);
    }
  });

  it('takes digits only, and keeps the error line’s place so the form does not move', async () => {
    await on_pin_step();
    const form = document.querySelector('.onboarding-form')!;
    const slot = form.previousElementSibling!;
    expect(slot.className).toBe('onboarding-error-slot');
    expect(slot.textContent).toBe('');
    type(pinField(), 'a1b2c3d4e5f6g7');
    expect(pinField().value).toBe('123456');
    fireEvent.keyDown(confirmField(), { key: 'Enter' });
    await settle();
    expect(slot.textContent).toBe('PINs do not match');
    expect(form.previousElementSibling).toBe(slot);
  });

  it('"Continue" is disabled below four characters', async () => {
    await on_pin_step();
    expect(button('Continue').disabled).toBe(true);
    type(pinField(), '123');
    expect(button('Continue').disabled).toBe(true);
    type(pinField(), '1234');
    expect(button('Continue').disabled).toBe(false);
  });

  it('reads "Setting up…" while busy, and Enter then sends nothing more', async () => {
    shell.hold('setup_pin');
    await on_pin_step();
    type(pinField(), '1234');
    type(confirmField(), '1234');
    fireEvent.keyDown(confirmField(), { key: 'Enter' });
    await settle();
    expect(button('Setting up…').disabled).toBe(true);
    fireEvent.keyDown(confirmField(), { key: 'Enter' });
    fireEvent.keyDown(pinField(), { key: 'Enter' });
    await settle();
    expect(shell.calls_of('setup_pin')).toHaveLength(1);
    shell.pending('setup_pin')[0]!.resolve(null);
    await settle();
    expect(step()).toBe(4);
    expect(errorLine()).toBeNull();
  });

  it('a refused setup_pin shows its text and keeps the step and the fields; the next submission clears it', async () => {
    shell.fail('setup_pin', 'SQLite error: database is locked');
    await store_pin('4321');
    expect(step()).toBe(2);
    expect(errorLine()).toBe('SQLite error: database is locked');
    expect([pinField().value, confirmField().value]).toEqual(['4321', '4321']);
    expect(button('Continue').disabled).toBe(false);
    shell.hold('setup_pin');
    await click('Continue');
    expect(errorLine()).toBeNull();
  });

  it('after Back to a stored PIN the fields keep their contents but are fixed, and Continue moves on without storing again', async () => {
    shell.answer('biometric:status', WINDOWS_HELLO);
    await store_pin('2468');
    expect(step()).toBe(3);
    await click('Back');
    expect(step()).toBe(2);
    expect([pinField().value, confirmField().value]).toEqual(['2468', '2468']);
    expect([pinField().readOnly, confirmField().readOnly]).toEqual([true, true]);
    fireEvent.keyDown(pinField(), { key: 'Enter' });
    await settle();
    expect(step()).toBe(3);
    await click('Back');
    await click('Continue');
    expect(step()).toBe(3);
    expect(shell.calls_of('setup_pin')).toHaveLength(1);
    expect(errorLine()).toBeNull();
  });
});

describe('the biometric step', () => {
  it.each([
    ['no biometrics', { biometry_type: 0, is_available: false, error: 'none', error_code: null }, 4],
    ['Windows Hello', WINDOWS_HELLO, 3],
    ['a failed status query', null, 4],
  ])('after the PIN, %s leads to step %i', async (_name, status, next) => {
    if (status) shell.answer('biometric:status', status);
    else shell.fail('biometric:status', 'Operation biometric:status is not supported on this platform');
    await store_pin();
    expect(step()).toBe(next);
    expect(errorLine()).toBeNull();
  });

  it('"Enable biometric unlock" asks the system, stores the setting; Back from step 4 then shows it as already enabled', async () => {
    shell.answer('biometric:status', WINDOWS_HELLO).answer('biometric:authenticate', null);
    await store_pin();
    expect(shell.calls_of('is_touchid_enabled')).toHaveLength(1);
    expect(screen.queryByRole('button', { name: 'Continue' })).toBeNull();
    await click('Enable biometric unlock');
    expect(shell.calls_of('biometric:authenticate')).toEqual([
      { reason: 'Unlock Zulvane', allow_device_credential: false },
    ]);
    expect(shell.calls_of('enable_touchid')).toHaveLength(1);
    expect(step()).toBe(4);
    shell.answer('is_touchid_enabled', true);
    await click('Back');
    expect(step()).toBe(3);
    expect(shell.calls_of('is_touchid_enabled')).toHaveLength(2);
    expect(screen.getByText('Biometric unlock is already enabled. You can change this later in Settings.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Enable biometric unlock' })).toBeNull();
    await click('Continue');
    expect(step()).toBe(4);
  });

  it('a refused system check says so, stores nothing and stays', async () => {
    shell.answer('biometric:status', WINDOWS_HELLO).fail('biometric:authenticate', 'Not authorized');
    await store_pin();
    await click('Enable biometric unlock');
    expect(step()).toBe(3);
    expect(errorLine()).toBe("Couldn't verify you — try again or skip for now");
    expect(shell.calls_of('enable_touchid')).toEqual([]);
  });

  it('a failed enable_touchid shows its text and stays; "Skip for now" moves on and stores nothing', async () => {
    shell
      .answer('biometric:status', WINDOWS_HELLO)
      .answer('biometric:authenticate', null)
      .fail('enable_touchid', 'SQLite error: readonly database');
    await store_pin();
    await click('Enable biometric unlock');
    expect(step()).toBe(3);
    expect(errorLine()).toBe('SQLite error: readonly database');
    await click('Skip for now');
    expect(step()).toBe(4);
    expect(shell.calls_of('enable_touchid')).toHaveLength(1);
  });

  it('a failed is_touchid_enabled offers to enable', async () => {
    shell.answer('biometric:status', WINDOWS_HELLO).fail('is_touchid_enabled', 'SQLite error: locked');
    await store_pin();
    expect(button('Enable biometric unlock')).toBeTruthy();
    expect(button('Skip for now')).toBeTruthy();
    expect(errorLine()).toBeNull();
  });
});

describe('the quick start step', () => {
  it('without biometrics three dots count the steps shown; Back passes step 3 over, says the PIN is set, and Continue comes back', async () => {
    await store_pin();
    expect(step()).toBe(4);
    const bar = screen.getByRole('progressbar');
    const dots = [...bar.children].map((d) => d.className.replace('onboarding-dot ', ''));
    expect(dots).toEqual(['done', 'done', 'current']);
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemax')]).toEqual(['3', '3']);
    expect(screen.getByText("You're set. In short:")).toBeTruthy();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '•Add a folder',
      '•Unlock when you need it',
      '•Auto-relocks',
      '•Quit = lock everything',
    ]);
    // Without the facility, step 3 would offer a switch that does nothing: Back goes to the stored PIN.
    await click('Back');
    expect(step()).toBe(2);
    expect(screen.getByText('Your PIN is set. Continue to go on.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Enable biometric unlock' })).toBeNull();
    await click('Continue');
    expect(step()).toBe(4);
    expect(shell.calls_of('setup_pin')).toHaveLength(1);
    expect(onComplete).not.toHaveBeenCalled();
    await click('Start Using ZUL');
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('each step’s main button takes the focus, so Enter moves on', async () => {
    render(<OnboardingScreen onComplete={onComplete} />);
    expect(document.activeElement?.textContent).toBe('Get Started');
    await click('Get Started');
    expect(document.activeElement).toBe(pinField());
    type(pinField(), '1234');
    type(confirmField(), '1234');
    await click('Continue');
    expect(step()).toBe(4);
    expect(document.activeElement?.textContent).toBe('Start Using ZUL');
  });
});

import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';

import { start_early_keys, take_early_keys } from '../../src/lib/early_keys';
import { LockScreen } from '../../src/screens/LockScreen';
import { install_fake_shell, type FakeShell } from '../../src/shell/fake';
import { clean_up_after_each, settle } from './fixtures';

let shell: FakeShell;
let onAuthenticated: ReturnType<typeof vi.fn<() => void>>;
let consoleError: MockInstance<typeof console.error>;

const HELLO = { biometry_type: 1, is_available: true, error: null, error_code: null };

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2031-05-04T10:00:00Z'));
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  shell = install_fake_shell();
  shell.on('verify_pin', (args) => args.pin === '2580');
  onAuthenticated = vi.fn<() => void>();
});

clean_up_after_each();

async function mount(touchidEnabled = false) {
  const view = render(<LockScreen onAuthenticated={onAuthenticated} touchidEnabled={touchidEnabled} />);
  await settle();
  return view;
}

const field = () => screen.getByPlaceholderText('PIN') as HTMLInputElement;
const errorLine = () => screen.queryByRole('alert')?.textContent ?? null;
const shaking = () => field().parentElement!.classList.contains('animate-shake');
const biometricButton = () =>
  screen.queryByRole('button', { name: /Use biometric|Waiting for biometric…/ }) as HTMLButtonElement | null;
const forgot = () => screen.queryByRole('button', { name: 'Forgot your PIN?' });
const authenticateCalls = () => shell.calls_of('biometric:authenticate');

function type(text: string): void {
  fireEvent.input(field(), { target: { value: text } });
}

function enter(): void {
  fireEvent.keyDown(field(), { key: 'Enter' });
}

describe('PIN submission', () => {
  it('shows the picture, the texts and the footer with the year; the field has the focus', async () => {
    await mount();
    expect(screen.getByAltText('Zulvane').getAttribute('src')).toBe('/icon.png');
    expect(screen.getByText('No vaults. Just folders.')).toBeTruthy();
    expect(document.querySelector('footer')!.textContent).toMatch(/2031/);
    expect(document.querySelector('footer a')!.getAttribute('href')).toMatch(/^mailto:/);
    expect(document.activeElement).toBe(field());
    expect([field().type, field().inputMode, field().maxLength]).toEqual(['password', 'numeric', 6]);
  });

  it.each([
    ['four digits wait for Enter', ['1', '12', '123', '1234'], false, ['1234']],
    ['five digits wait for Enter', ['12345'], false, ['12345']],
    ['the sixth character sends at once', ['12345', '123456'], true, ['123456']],
    ['Enter in an empty field sends nothing', [''], false, []],
  ])('%s', async (_name, steps, sentByItself, sent) => {
    await mount();
    for (const s of steps) type(s);
    await settle();
    expect(shell.calls_of('verify_pin')).toHaveLength(sentByItself ? 1 : 0);
    if (!sentByItself) enter();
    await settle();
    expect(shell.calls_of('verify_pin')).toEqual(sent.map((pin) => ({ pin })));
  });

  it('a right PIN lets the user in once; afterwards the field stays disabled and nothing is sent', async () => {
    await mount();
    type('2580');
    enter();
    await settle();
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
    expect(field().disabled).toBe(true);
    enter();
    await settle();
    expect(shell.calls_of('verify_pin')).toHaveLength(1);
  });

  it('a wrong PIN shows "Wrong PIN", empties the field and shakes it for 500 ms; letters count as a wrong PIN', async () => {
    await mount();
    type('abcdef');
    await settle();
    expect(shell.calls_of('verify_pin')).toEqual([{ pin: 'abcdef' }]);
    expect(errorLine()).toBe('Wrong PIN');
    expect(field().value).toBe('');
    expect(shaking()).toBe(true);
    await settle(499);
    expect(shaking()).toBe(true);
    await settle(1);
    expect(shaking()).toBe(false);
    // The error stays while the next attempt is typed, and the second miss shakes again.
    type('11');
    expect(errorLine()).toBe('Wrong PIN');
    type('111111');
    await settle();
    expect(shell.calls_of('verify_pin')).toHaveLength(2);
    expect(errorLine()).toBe('Wrong PIN');
    expect(field().value).toBe('');
    expect(shaking()).toBe(true);
    expect(onAuthenticated).not.toHaveBeenCalled();
  });

  it('the field is disabled while the PIN is checked and has the focus again after a wrong one', async () => {
    shell.hold('verify_pin');
    await mount();
    type('123456');
    await settle();
    expect(field().disabled).toBe(true);
    expect(errorLine()).toBeNull();
    shell.pending('verify_pin')[0]!.resolve(false);
    await settle();
    expect(field().disabled).toBe(false);
    expect(document.activeElement).toBe(field());
  });

  it('an error answer shows its text, keeps the entry and is not sent again by itself', async () => {
    shell.fail('verify_pin', 'No PIN set');
    await mount();
    type('123456');
    await settle(5000);
    expect(shell.calls_of('verify_pin')).toHaveLength(1);
    expect(errorLine()).toBe('No PIN set');
    expect(field().value).toBe('123456');
    expect(shaking()).toBe(false);
    // Enter sends it again, and so does reaching six characters anew.
    enter();
    await settle();
    expect(shell.calls_of('verify_pin')).toHaveLength(2);
    type('12345');
    type('123456');
    await settle(5000);
    expect(shell.calls_of('verify_pin')).toHaveLength(3);
  });
});

describe('biometrics', () => {
  it.each([
    ['enabled on a computer without biometrics', true, 'none', false, false],
    ['enabled, and the status query fails', true, 'fails', false, false],
    ['available but not enabled', false, 'hello', false, true],
    ['available and enabled', true, 'hello', true, true],
  ])('%s', async (_name, enabled, status, button, forgotShown) => {
    if (status === 'hello') shell.answer('biometric:status', HELLO);
    if (status === 'fails') shell.fail('biometric:status', 'Operation biometric:status is not supported on this platform');
    shell.hold('biometric:authenticate');
    await mount(enabled);
    expect(biometricButton() !== null).toBe(button);
    expect(authenticateCalls()).toEqual(button ? [{ reason: 'Unlock Zulvane', allow_device_credential: false }] : []);
    expect(forgot() !== null).toBe(forgotShown);
    if (!button) expect(document.activeElement).toBe(field());
    if (status === 'fails') expect(consoleError.mock.calls.some((c) => c[0] === 'Touch ID not available:')).toBe(true);
  });

  it('the automatic check reads "Waiting for biometric…"; a cancel leaves the screen as it was and the button starts it again', async () => {
    shell.answer('biometric:status', HELLO).hold('biometric:authenticate');
    await mount(true);
    expect(biometricButton()!.textContent).toBe('Waiting for biometric…');
    expect(biometricButton()!.disabled).toBe(true);
    fireEvent.click(biometricButton()!);
    await settle();
    expect(authenticateCalls()).toHaveLength(1);
    shell.pending('biometric:authenticate')[0]!.reject('User cancelled');
    await settle();
    expect(biometricButton()!.textContent).toBe('Use biometric');
    expect(biometricButton()!.disabled).toBe(false);
    expect(errorLine()).toBe("Couldn't verify you — try again or type your PIN");
    expect(consoleError.mock.calls.some((c) => c[0] === 'Touch ID cancelled/failed:')).toBe(true);
    expect(onAuthenticated).not.toHaveBeenCalled();
    fireEvent.click(biometricButton()!);
    await settle();
    expect(authenticateCalls()).toHaveLength(2);
    shell.pending('biometric:authenticate')[0]!.resolve(null);
    await settle();
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
  });

  it('starts by itself only from the setting at the status answer; later changes show the button without starting it', async () => {
    shell.hold('biometric:status').hold('biometric:authenticate');
    const view = render(<LockScreen onAuthenticated={onAuthenticated} touchidEnabled={true} />);
    await settle();
    view.rerender(<LockScreen onAuthenticated={onAuthenticated} touchidEnabled={false} />);
    shell.pending('biometric:status')[0]!.resolve(HELLO);
    await settle();
    expect(authenticateCalls()).toEqual([]);
    expect(biometricButton()).toBeNull();
    view.rerender(<LockScreen onAuthenticated={onAuthenticated} touchidEnabled={true} />);
    await settle();
    expect(biometricButton()!.textContent).toBe('Use biometric');
    expect(authenticateCalls()).toEqual([]);
  });

  it('a refused check replaces a stale "Wrong PIN" with its own line', async () => {
    shell.answer('biometric:status', HELLO).answer('verify_pin', false).hold('biometric:authenticate');
    await mount(true);
    shell.pending('biometric:authenticate')[0]!.reject('User cancelled');
    await settle();
    type('1111');
    enter();
    await settle();
    expect(errorLine()).toBe('Wrong PIN');
    fireEvent.click(biometricButton()!);
    await settle();
    expect(errorLine()).toBeNull();
    shell.pending('biometric:authenticate')[0]!.reject('Not authorized');
    await settle();
    expect(errorLine()).toBe("Couldn't verify you — try again or type your PIN");
  });

  it('a biometric success after the PIN was accepted changes nothing', async () => {
    shell.answer('biometric:status', HELLO).hold('biometric:authenticate');
    await mount(true);
    type('2580');
    enter();
    await settle();
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
    shell.pending('biometric:authenticate')[0]!.resolve(null);
    await settle();
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
  });
});

describe('"Forgot your PIN?"', () => {
  beforeEach(() => {
    shell.answer('biometric:status', HELLO).answer('biometric:authenticate', null).answer('get_stored_pin', '2580');
  });

  it('after the system check shows the PIN for 10 s, then offers the link again', async () => {
    await mount(false);
    fireEvent.click(forgot()!);
    await settle();
    expect(authenticateCalls()).toEqual([{ reason: 'Reveal your PIN', allow_device_credential: true }]);
    expect(screen.getByText('Your PIN is', { exact: false }).textContent).toBe('Your PIN is 2580');
    expect(forgot()).toBeNull();
    // The button went with the PIN shown: typing goes into the field at once.
    expect(document.activeElement).toBe(field());
    await settle(9999);
    expect(screen.queryByText('Your PIN is', { exact: false })).not.toBeNull();
    await settle(1);
    expect(screen.queryByText('Your PIN is', { exact: false })).toBeNull();
    expect(forgot()).not.toBeNull();
  });

  const REFUSED = "Couldn't verify you — try again or type your PIN";
  it.each([
    ['the check is refused', () => shell.fail('biometric:authenticate', 'User cancelled'), REFUSED],
    ['get_stored_pin is refused without a recent device check', () => shell.fail('get_stored_pin', 'Device check required'), REFUSED],
    ['no PIN is stored', () => shell.answer('get_stored_pin', null), null],
    ['the stored PIN is empty', () => shell.answer('get_stored_pin', ''), null],
  ])('shows no PIN when %s, and a stale "Wrong PIN" goes', async (_name, arrange, line) => {
    arrange();
    await mount(false);
    type('12');
    enter();
    await settle();
    expect(errorLine()).toBe('Wrong PIN');
    fireEvent.click(forgot()!);
    await settle();
    expect(screen.queryByText('Your PIN is', { exact: false })).toBeNull();
    expect(errorLine()).toBe(line);
    expect(forgot()).not.toBeNull();
  });
});

describe('keys typed while the page still loads', () => {
  const press = (...keys: string[]) => {
    for (const key of keys) fireEvent.keyDown(document.body, { key });
  };

  it.each<[string, string[], string, string[]]>([
    ['a whole PIN goes in at once', ['2', '5', '8', '0', '1', '1'], '', ['258011']],
    ['a short PIN and Enter are sent as typed', ['2', '5', '8', '0', 'Enter'], '', ['2580']],
    ['a short PIN without Enter waits in the field', ['2', '5', '8'], '258', []],
    ['Backspace takes back the last key', ['2', '5', '9', 'Backspace', '8', '0', 'Enter'], '', ['2580']],
  ])('%s', async (_name, keys, left, sent) => {
    start_early_keys();
    try {
      press(...keys);
      await mount();
      expect(shell.calls_of('verify_pin').map((a) => a.pin)).toEqual(sent);
      if (sent.length === 0) expect(field().value).toBe(left);
      if (sent[0] === '2580') expect(onAuthenticated).toHaveBeenCalledTimes(1);
      // "Wrong PIN" only for a PIN that is wrong, never for one cut short.
      if (sent[0] === '258011') expect(errorLine()).toBe('Wrong PIN');
    } finally {
      take_early_keys();
    }
  });

  it('keys typed into a field are the field’s own, and nothing is kept once the screen has taken them', async () => {
    start_early_keys();
    await mount();
    press('1', '2');
    type('2580');
    enter();
    await settle();
    expect(shell.calls_of('verify_pin').map((a) => a.pin)).toEqual(['2580']);
    expect(take_early_keys()).toEqual({ text: '', enter: false });
  });
});

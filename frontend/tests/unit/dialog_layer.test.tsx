// The keyboard of the dialogs: the default choice takes the focus, Tab stays inside the top-most dialog,
// one Escape closes one layer, and the focus goes back where it was.

import { act, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { CloseWarningDialog } from '../../src/dialogs/CloseWarningDialog';
import { ExitScanDialog } from '../../src/dialogs/ExitScanDialog';
import { UninstallDialog } from '../../src/dialogs/UninstallDialog';
import { UnlockDialog } from '../../src/dialogs/UnlockDialog';
import { listen_for_keys } from '../../src/dialogs/layer';
import type { FakeShell } from '../../src/shell/fake';
import { clean_up_after_each, settle, start_dialog_test } from './fixtures';

let shell: FakeShell;

beforeEach(() => {
  shell = start_dialog_test();
});

clean_up_after_each();

const focused = () => (document.activeElement as HTMLElement | null)?.textContent ?? null;
const key = (k: string, shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: k, shiftKey });
const FOLDER = { id: 7, display_name: 'Tax papers' };

describe('the default choice takes the focus when a dialog opens', () => {
  it.each<[string, () => ComponentChildren, string]>([
    ['unlock', () => <UnlockDialog folder={FOLDER} defaultDuration={60} onUnlock={() => {}} onCancel={() => {}} />, 'Unlock'],
    ['close warning', () => <CloseWarningDialog />, 'Lock & Close'],
    ['quit with unlocked folders', () => <ExitScanDialog unlockedCount={1} />, 'Lock & Quit'],
    ['open-files warning', () => <ExitScanDialog openFiles={[{ path: '/a', process: 'vim' }]} />, 'Lock Now'],
    ['failed quit check', () => <ExitScanDialog scanError="boom" />, 'Go Back'],
    // Destroying data is never the choice Enter makes by accident.
    ['uninstall question', () => <UninstallDialog onCancel={() => {}} />, 'Cancel'],
  ])('%s', async (_name, dialog, choice) => {
    render(<>{dialog()}</>);
    await settle();
    expect(focused()).toBe(choice);
  });

  it('Enter on the focused default confirms it', async () => {
    const onUnlock = vi.fn();
    render(<UnlockDialog folder={FOLDER} defaultDuration={60} onUnlock={onUnlock} onCancel={() => {}} />);
    await settle();
    // A focused button is pressed by Enter natively; the test presses what Enter would press.
    (document.activeElement as HTMLButtonElement).click();
    await settle();
    expect(onUnlock).toHaveBeenCalledWith(7, 60);
  });

  it('an uninstall that moves on puts the focus on the new content’s choice', async () => {
    shell.answer('uninstall_zul', { failed_folders: [], app_removal_scheduled: false, app_removal_path: null });
    render(<UninstallDialog onCancel={() => {}} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Prepare' }));
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
    expect(focused()).toBe('Quit ZUL');
  });
});

describe('Tab with no dialog open', () => {
  it('wraps at the ends of the page instead of stopping outside it, and starts from a focus left on nothing', () => {
    listen_for_keys();
    render(
      <>
        <button type="button">First</button>
        <button type="button">Last</button>
      </>,
    );
    screen.getByRole('button', { name: 'Last' }).focus();
    key('Tab');
    expect(focused()).toBe('First');
    key('Tab', true);
    expect(focused()).toBe('Last');
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Unidentified', code: 'Tab', shiftKey: true });
    expect(focused()).toBe('Last');
  });
});

describe('Tab stays inside the top-most dialog', () => {
  it('wraps forwards and backwards over the dialog’s controls only', async () => {
    render(
      <>
        <button type="button">Below</button>
        <CloseWarningDialog />
      </>,
    );
    await settle();
    const seen = [focused()];
    for (let i = 0; i < 3; i++) {
      key('Tab');
      seen.push(focused());
    }
    expect(seen).toEqual(['Lock & Close', 'Keep Open', 'Close Without Locking', 'Lock & Close']);
    key('Tab', true);
    expect(focused()).toBe('Close Without Locking');
  });

  // Under X, Shift+Tab is the key symbol ISO_Left_Tab, which reaches the page as "Unidentified".
  it('Shift+Tab as X delivers it goes backwards too, in the quit question as well', async () => {
    render(<ExitScanDialog unlockedCount={1} />);
    await settle();
    const first = focused();
    fireEvent.keyDown(document.activeElement!, { key: 'Unidentified', code: 'Tab', shiftKey: true });
    expect(focused()).not.toBe(first);
    fireEvent.keyDown(document.activeElement!, { key: 'Unidentified', code: 'Tab' });
    expect(focused()).toBe(first);
  });

  it('focus that a screen below takes is brought back into the dialog', async () => {
    render(
      <>
        <input aria-label="PIN" />
        <CloseWarningDialog />
      </>,
    );
    await settle();
    (screen.getByLabelText('PIN') as HTMLInputElement).focus();
    expect(focused()).toBe('Lock & Close');
  });
});

function Stack({ children }: { children: (close: { unlock: () => void; warning: () => void }) => ComponentChildren }) {
  const [unlock, setUnlock] = useState(false);
  const [warning, setWarning] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setUnlock(true)}>
        Open unlock
      </button>
      <button type="button" onClick={() => setWarning(true)}>
        Open warning
      </button>
      {unlock && <UnlockDialog folder={FOLDER} onUnlock={() => {}} onCancel={() => setUnlock(false)} />}
      {warning && <CloseWarningDialog onDone={() => setWarning(false)} />}
      {children({ unlock: () => setUnlock(false), warning: () => setWarning(false) })}
    </>
  );
}

describe('layers', () => {
  it('one Escape closes only the top-most dialog, and each gives the focus back where it was', async () => {
    render(<Stack>{() => null}</Stack>);
    const opener = screen.getByRole('button', { name: 'Open unlock' });
    opener.focus();
    fireEvent.click(opener);
    await settle();
    expect(focused()).toBe('Unlock');
    // The close warning (layer 100) opens over the unlock dialog (layer 50).
    fireEvent.click(screen.getByRole('button', { name: 'Open warning' }));
    await settle();
    expect(focused()).toBe('Lock & Close');

    key('Escape');
    await settle();
    expect(screen.queryByText('Folders are still unlocked')).toBeNull();
    expect(screen.getByText('Unlock Folder')).toBeTruthy();
    expect(focused()).toBe('Unlock');

    key('Escape');
    await settle();
    expect(screen.queryByText('Unlock Folder')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('a dialog below that closes leaves the focus where it is in the top-most one', async () => {
    let close = { unlock: () => {}, warning: () => {} };
    render(
      <Stack>
        {(c) => {
          close = c;
          return null;
        }}
      </Stack>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Open unlock' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Open warning' }));
    await settle();
    key('Tab');
    expect(focused()).toBe('Keep Open');
    act(() => close.unlock());
    await settle();
    expect(screen.queryByText('Unlock Folder')).toBeNull();
    expect(focused()).toBe('Keep Open');
  });

  it('Escape of a dialog that ignores it closes nothing below either', async () => {
    shell.hold('uninstall_zul');
    const onCancel = vi.fn();
    const below = vi.fn();
    window.addEventListener('keydown', below);
    try {
      render(<UninstallDialog onCancel={onCancel} />);
      await settle();
      fireEvent.click(screen.getByRole('button', { name: 'Prepare' }));
      await settle();
      key('Escape');
      expect(onCancel).not.toHaveBeenCalled();
      expect(below).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', below);
    }
  });
});

// The first run, the lock screen and the ways out (quit check, close warning) against the real back end.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { bridge_call, until, with_app } from './harness.mjs';

const SECRET = 'the plain text of a private note';

/** A screenshot once the fades, slides and scales have ended. */
async function shot(app, page, name) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  return app.screenshot(page, name);
}

const screen_of = (page) => page.locator('[data-screen]').first().getAttribute('data-screen');

/** A stored PIN and one folder under the home, unlocked as a newly added folder is. */
function pin_and_unlocked_folder(pin) {
  return (home) => {
    bridge_call(home.env, 'setup_pin', { pin });
    const dir = join(home.env.HOME, 'Private');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'note.txt'), SECRET);
    home.folderDir = dir;
    home.folderId = bridge_call(home.env, 'add_folder', { path: dir });
  };
}

function folder_status(app) {
  const state = bridge_call(app.home.env, 'get_app_state');
  return state.folders.find((f) => f.id === app.home.folderId)?.status;
}

/** Every name and byte of the user's own files (the home without the program's data), as one text. */
function users_files(home) {
  let all = '';
  const own = (path) => !/\/\.(local|config|cache)(\/|$)/.test(path.slice(home.env.HOME.length));
  for (const entry of readdirSync(home.env.HOME, { withFileTypes: true, recursive: true })) {
    if (!own(join(entry.parentPath ?? entry.path, entry.name))) continue;
    all += `${entry.name}\n`;
    if (entry.isFile()) all += readFileSync(join(entry.parentPath ?? entry.path, entry.name), 'latin1');
  }
  return all;
}

async function recorded(app, page) {
  const answer = await page.evaluate(async () => (await fetch('/test/recorded')).json());
  return answer.ok;
}

test('the first run stores the PIN and leads to the lock screen, whose PIN opens the dashboard', async () => {
  for (const colorScheme of ['light', 'dark']) {
    await with_app({}, async (app) => {
      const page = await app.open({ colorScheme });
      await page.getByRole('button', { name: 'Get Started' }).waitFor();
      await shot(app, page, `onboarding-welcome-${colorScheme}`);
      await page.getByRole('button', { name: 'Get Started' }).click();
      await page.getByLabel('PIN (4-6 digits)').fill('4826');
      await page.getByLabel('Confirm PIN').fill('4826');
      await shot(app, page, `onboarding-pin-${colorScheme}`);
      await page.getByRole('button', { name: 'Continue' }).click();
      // No biometrics on this system: straight to the quick start, the third of the three steps shown.
      await page.getByText('Quick Start').waitFor();
      const dots = page.getByRole('progressbar', { name: 'Onboarding progress' });
      assert.deepEqual([await dots.getAttribute('aria-valuenow'), await dots.getAttribute('aria-valuemax')], ['3', '3']);
      await shot(app, page, `onboarding-quick-start-${colorScheme}`);
      await page.getByRole('button', { name: 'Start Using ZUL' }).click();
      await page.locator('[data-screen="auth"]').waitFor();
      assert.equal(await screen_of(page), 'auth');
      assert.equal(await page.getByRole('button', { name: 'Forgot your PIN?' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Use biometric' }).count(), 0);
      await shot(app, page, `lock-screen-after-first-run-${colorScheme}`);
      await page.getByPlaceholder('PIN').fill('4826');
      await page.keyboard.press('Enter');
      await page.locator('[data-screen="dashboard"]').waitFor();
      assert.equal(bridge_call(app.home.env, 'verify_pin', { pin: '4826' }), true);
    });
  }
});

test('the PIN step takes digits only, refuses a short PIN and a mismatch with their texts, and stores nothing', async () => {
  await with_app({}, async (app) => {
    const page = await app.open();
    await page.getByRole('button', { name: 'Get Started' }).click();
    // Typed letters never reach the field; the form stays where it is when the error line shows.
    const form = page.locator('.onboarding-form');
    const top = async () => (await form.boundingBox()).y;
    const before = await top();
    const cases = [
      ['123', '123', '123', 'PIN must be 4-6 digits'],
      ['ab1c', 'ab1c', '1', 'PIN must be 4-6 digits'],
      ['1234', '12345', '1234', 'PINs do not match'],
    ];
    for (const [pin, confirmation, kept, text] of cases) {
      await page.getByLabel('PIN (4-6 digits)').fill('');
      await page.getByLabel('PIN (4-6 digits)').pressSequentially(pin);
      await page.getByLabel('Confirm PIN').fill('');
      await page.getByLabel('Confirm PIN').pressSequentially(confirmation);
      await page.getByLabel('Confirm PIN').press('Enter');
      await page.getByRole('alert').filter({ hasText: text }).waitFor();
      assert.equal(await page.getByRole('alert').textContent(), text);
      assert.equal(await page.getByLabel('PIN (4-6 digits)').inputValue(), kept);
      assert.equal(await top(), before, 'the form moved when the error line showed');
    }
    await shot(app, page, 'onboarding-pin-mismatch-light');
    assert.equal(bridge_call(app.home.env, 'get_app_state').is_setup_complete, false);
  });
});

test('a wrong PIN shows "Wrong PIN" and empties the field; the sixth digit submits without Enter', async () => {
  await with_app({ prepare: (home) => bridge_call(home.env, 'setup_pin', { pin: '135790' }) }, async (app) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await app.open({ colorScheme });
      const field = page.getByPlaceholder('PIN');
      await field.waitFor();
      await page.keyboard.type('2468');
      await page.keyboard.press('Enter');
      await page.getByRole('alert').filter({ hasText: 'Wrong PIN' }).waitFor();
      assert.equal(await field.inputValue(), '');
      await shot(app, page, `lock-screen-wrong-pin-${colorScheme}`);
      // Six characters go without Enter; the field has the focus again after the wrong one.
      await page.keyboard.type('000000');
      await until('the second wrong PIN to empty the field', async () => (await field.inputValue()) === '' && (await field.isEnabled()));
      const checks = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/invoke') && r.postData()?.includes('"verify_pin"')) checks.push(r);
      });
      await page.keyboard.type('13579');
      // Five characters are no PIN yet: the field holds them and nothing is checked.
      await until('the five digits in the field', async () => (await field.inputValue()) === '13579');
      assert.equal(checks.length, 0);
      assert.equal(await screen_of(page), 'auth');
      await page.keyboard.type('0');
      await page.locator('[data-screen="dashboard"]').waitFor();
      await page.close();
    }
  });
});

test('the quit request with an unlocked folder asks first, and "Lock & Quit" locks it before the program ends', async () => {
  await with_app({ prepare: pin_and_unlocked_folder('2580') }, async (app) => {
    assert.equal(folder_status(app), 'unlocked');
    assert.equal(users_files(app.home).includes(SECRET), true);
    // A second page in the other colour scheme hears the same request; it only shows the dialog.
    const light = await app.open({ colorScheme: 'light' });
    const page = await app.open({ colorScheme: 'dark' });
    await light.locator('[data-screen="auth"]').waitFor();
    await page.locator('[data-screen="auth"]').waitFor();
    await app.test_endpoint(page, '/test/emit', { event: 'close-requested', payload: null });
    const dialog = page.getByRole('dialog', { name: 'Unlocked Folders' });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /1 folder is currently unlocked\. Quit ZUL without locking it and its contents/);
    await shot(app, page, 'quit-check-unlocked-dark');
    await light.getByRole('dialog', { name: 'Unlocked Folders' }).waitFor();
    await shot(app, light, 'quit-check-unlocked-light');
    await light.close();
    assert.deepEqual((await recorded(app, page)).exit_requests, []);
    await page.getByRole('button', { name: 'Lock & Quit' }).click();
    await until('the exit request', async () => (await recorded(app, page)).exit_requests.length > 0);
    assert.deepEqual((await recorded(app, page)).exit_requests, [0]);
    assert.equal(folder_status(app), 'locked');
    // Locked on disk: the folder's name, its file's name and its text are gone from the user's files.
    assert.equal(existsSync(app.home.folderDir), false);
    const disk = users_files(app.home);
    assert.equal(disk.includes(SECRET), false);
    assert.equal(disk.includes('note.txt'), false);
  });
});

test('the close warning\'s "Lock & Close" locks the folder and hides the window', async () => {
  await with_app({ prepare: pin_and_unlocked_folder('2580') }, async (app) => {
    const dark = await app.open({ colorScheme: 'dark' });
    const page = await app.open();
    await dark.locator('[data-screen="auth"]').waitFor();
    await page.locator('[data-screen="auth"]').waitFor();
    await app.test_endpoint(page, '/test/emit', { event: 'window-close-warning', payload: null });
    const dialog = page.getByRole('dialog', { name: 'Folders are still unlocked' });
    await dialog.waitFor();
    await shot(app, page, 'close-warning-light');
    await dark.getByRole('dialog', { name: 'Folders are still unlocked' }).waitFor();
    await shot(app, dark, 'close-warning-dark');
    await dark.close();
    await page.getByRole('button', { name: 'Lock & Close' }).click();
    await until('the hide request', async () => (await recorded(app, page)).hide_requests > 0);
    await dialog.waitFor({ state: 'detached' });
    assert.equal(folder_status(app), 'locked');
    assert.equal(existsSync(app.home.folderDir), false);
    assert.equal(users_files(app.home).includes(SECRET), false);
    assert.deepEqual((await recorded(app, page)).exit_requests, []);
    // The lock screen is still there: closing never let anyone past it.
    assert.equal(await screen_of(page), 'auth');
  });
});

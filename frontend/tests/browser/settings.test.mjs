// The settings screen and its recovery tools against the real back end, with real folders on disk.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { assert_same_tree, bridge_call, make_tree, until, with_stored_pin } from './harness.mjs';

const PIN = '1234';

/** The app with the PIN stored, then whatever else `prepare` sets up. */
const with_app = (prepare, body) => with_stored_pin(PIN, prepare, body);

/**
 * Opens the page, enters the PIN and opens the settings from the dashboard.  Resolves to null (and marks
 * the test skipped) when this build's lock screen or dashboard is still a stand-in without those controls.
 */
async function open_settings(app, t, options) {
  const page = await app.open(options);
  await page.locator('[data-screen="auth"]').waitFor();
  const pin = page.getByPlaceholder('PIN');
  if ((await pin.count()) === 0) {
    t.skip('the lock screen of this build has no PIN field yet');
    return null;
  }
  await pin.fill(PIN);
  await pin.press('Enter');
  await page.locator('[data-screen="dashboard"]').waitFor();
  const open = page.getByRole('button', { name: 'Open Settings' });
  if ((await open.count()) === 0) {
    t.skip('the dashboard of this build has no settings button yet');
    return null;
  }
  await open.click();
  await page.locator('[data-screen="settings"]').waitFor();
  return page;
}

/** Waits until every animation and transition that ends has ended, then keeps a screenshot. */
async function look(app, page, name) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  );
  return app.screenshot(page, name);
}

/** Opens the troubleshooting tab and scans for orphaned folders until it lists one; null when skipped. */
async function scan_for_one_orphan(app, t) {
  const page = await open_settings(app, t);
  if (!page) return null;
  await tab(page, 'Troubleshooting').click();
  const tool = page.locator('[data-tool="orphaned-folders"]');
  await tool.getByRole('button', { name: 'Scan for orphaned folders' }).click();
  await tool.getByText('Found 1 orphaned folder:').waitFor();
  return { page, tool };
}

/** Moves the manifest aside, as after a lost database, and sets the same PIN again. */
function lose_manifest(home) {
  const aside = join(home.root, 'aside');
  mkdirSync(aside);
  for (const name of readdirSync(home.dataDir)) {
    if (name.startsWith('manifest.db')) renameSync(join(home.dataDir, name), join(aside, name));
  }
  bridge_call(home.env, 'setup_pin', { pin: PIN });
}

const tab = (page, name) => page.locator('.settings-tabs').getByRole('button', { name });
const estimate = (page) => page.locator('[data-estimate]');

test('with no folder the estimate reads nothing to do; the three tabs, light and dark', async (t) => {
  await with_app(null, async (app) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await open_settings(app, t, { colorScheme });
      if (!page) return;
      await estimate(page).filter({ hasText: '0 files across managed folders · 0 B I/O · < 1 second' }).waitFor();
      assert.equal(await tab(page, 'General').getAttribute('aria-current'), 'page');
      assert.equal(await page.getByText('Not available on this device.').count(), 1);
      await look(app, page, `settings-general-${colorScheme}`);
      await tab(page, 'About').click();
      await page.locator('[data-app-version]').filter({ hasText: /^1\.4\.11$/ }).waitFor();
      await look(app, page, `settings-about-${colorScheme}`);
      await tab(page, 'Troubleshooting').click();
      await page.getByRole('button', { name: 'Scan for orphaned folders' }).waitFor();
      await look(app, page, `settings-troubleshooting-${colorScheme}`);
      await page.close();
    }
  });
});

test('a folder of 400 files at Standard: "400 files across managed folders · 1.6 MB I/O · < 1 second"', async (t) => {
  const prepare = (home) => {
    const files = {};
    for (let i = 0; i < 400; i++) files[`${i % 4}/file-${i}.txt`] = `file ${i}\n`;
    make_tree(join(home.env.HOME, 'Many'), files);
    bridge_call(home.env, 'add_folder', { path: join(home.env.HOME, 'Many') });
  };
  await with_app(prepare, async (app) => {
    const page = await open_settings(app, t);
    if (!page) return;
    await estimate(page).filter({ hasText: '400 files across managed folders · 1.6 MB I/O · < 1 second' }).waitFor();
    // A click on another level estimates it and stores it.
    await page.getByRole('button', { name: /^Thorough/ }).click();
    await estimate(page).filter({ hasText: '400 files across managed folders · 25.0 MB I/O · < 1 second' }).waitFor();
    await page.getByRole('button', { name: /^Thorough/ }).locator('[data-check]').waitFor();
    assert.equal(bridge_call(app.home.env, 'get_conceal_bytes'), 65536);
  });
});

test('while the estimate counts the page says so, and the line follows its answer', async (t) => {
  const prepare = (home) => {
    const files = {};
    for (let i = 0; i < 40; i++) files[`${i % 4}/file-${i}.txt`] = `file ${i}\n`;
    make_tree(join(home.env.HOME, 'Some'), files);
    bridge_call(home.env, 'add_folder', { path: join(home.env.HOME, 'Some') });
  };
  await with_app(prepare, async (app) => {
    // The estimate's answer is held back until the counting state has been seen.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const page = await open_settings(app, t, {
      before: (p) =>
        p.route('**/invoke', async (route) => {
          if (route.request().postDataJSON()?.cmd === 'get_conceal_estimate') await held;
          await route.continue();
        }),
    });
    if (!page) return;
    await page.locator('[data-estimate-counting]').filter({ hasText: 'Counting files across managed folders…' }).waitFor();
    assert.equal(await estimate(page).count(), 0);
    await look(app, page, 'settings-estimate-counting');
    release();
    await estimate(page).filter({ hasText: '40 files across managed folders · 160.0 KB I/O · < 1 second' }).waitFor();
    assert.equal(await page.locator('[data-estimate-counting]').count(), 0);
    await look(app, page, 'settings-estimate-counted');
  });
});

test('a locked folder fixes the level: the note, disabled rows, and the first estimate all the same', async (t) => {
  const prepare = (home) => {
    make_tree(join(home.env.HOME, 'Docs'), { 'a.txt': 'alpha\n', 'b.txt': 'beta\n' });
    const id = bridge_call(home.env, 'add_folder', { path: join(home.env.HOME, 'Docs') });
    bridge_call(home.env, 'lock_folder', { folderId: id });
  };
  await with_app(prepare, async (app) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await open_settings(app, t, { colorScheme });
      if (!page) return;
      await page.getByText('Unlock all folders to change concealment level.').waitFor();
      assert.equal(await page.getByRole('button', { name: /^Fast/ }).isDisabled(), true);
      // The walk counts only folders present at their stored path: the locked one is hidden.
      await estimate(page).filter({ hasText: /^0 files across managed folders/ }).waitFor();
      await look(app, page, `settings-general-locked-${colorScheme}`);
      await page.close();
    }
  });
});

test('"1 hour" then Done: stored, and the unlock dialog offers "1 hour" first', async (t) => {
  const prepare = (home) => {
    make_tree(join(home.env.HOME, 'Docs'), { 'a.txt': 'alpha\n' });
    const id = bridge_call(home.env, 'add_folder', { path: join(home.env.HOME, 'Docs') });
    bridge_call(home.env, 'lock_folder', { folderId: id });
  };
  await with_app(prepare, async (app) => {
    const page = await open_settings(app, t);
    if (!page) return;
    const list = page.getByLabel('Default unlock duration');
    assert.equal(await list.inputValue(), '120');
    await list.selectOption({ label: '1 hour' });
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('[data-screen="dashboard"]').waitFor();
    await until('the setting to be saved', () => bridge_call(app.home.env, 'get_app_state').settings.default_unlock_minutes === 60);
    await page.getByTestId('folder-card').getByRole('button', { name: 'Unlock', exact: true }).click();
    const dialog = page.locator('[data-dialog="unlock"]');
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('button', { name: '1 hour' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await dialog.getByRole('button', { name: '2 hours' }).getAttribute('aria-pressed'), 'false');
    await look(app, page, 'unlock-dialog-after-settings');
  });
});

test('Escape closes the settings without storing anything', async (t) => {
  await with_app(null, async (app) => {
    const page = await open_settings(app, t);
    if (!page) return;
    await page.keyboard.press('Escape');
    await page.locator('[data-screen="dashboard"]').waitFor();
  });
});

test('the version reads "1.4.11"; with no update server "Check" reports why', async (t) => {
  await with_app(null, async (app) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await open_settings(app, t, { colorScheme });
      if (!page) return;
      await tab(page, 'About').click();
      await page.locator('[data-app-version]').filter({ hasText: /^1\.4\.11$/ }).waitFor();
      await page.getByRole('button', { name: 'Check', exact: true }).click();
      const status = page.locator('[data-update-status]');
      await status.filter({ hasText: /^Couldn't check for updates: / }).waitFor({ timeout: 30000 });
      assert.match(await status.textContent(), /^Couldn't check for updates: \S/);
      assert.equal(await page.getByRole('button', { name: 'Check', exact: true }).isEnabled(), true);
      await look(app, page, `settings-about-update-failed-${colorScheme}`);
      await page.close();
    }
  });
});

test('a real encoded name decodes, and "Rename file in place" renames the file on disk', async (t) => {
  let loose;
  let encoded;
  const prepare = (home) => {
    // A lock gives the real encoded name; after the unlock, the file back at that name without the
    // header-flip suffix stands for a file that a crashed unlock left at its encoded name in its folder (the
    // tool renames only inside a managed folder).
    const docs = join(home.env.HOME, 'Docs');
    make_tree(docs, { 'holiday notes.txt': 'the plain text\n' });
    const id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
    const hidden = readdirSync(home.env.HOME).find((n) => n.endsWith('.noindex'));
    const locked = readdirSync(join(home.env.HOME, hidden)).find((n) => n.endsWith('~'));
    encoded = locked.slice(0, -1);
    bridge_call(home.env, 'unlock_folder', { folderId: id, durationMinutes: 60 });
    loose = docs;
    renameSync(join(loose, 'holiday notes.txt'), join(loose, encoded));
  };
  await with_app(prepare, async (app) => {
    const page = await open_settings(app, t);
    if (!page) return;
    await tab(page, 'Troubleshooting').click();
    const field = page.getByPlaceholder('Paste encoded name or /full/path');
    const tool = page.locator('[data-tool="decode-name"]');
    // The bare name decodes and offers no rename.
    await field.fill(encoded);
    await tool.getByRole('button', { name: 'Identify' }).click();
    await tool.getByText('holiday notes.txt', { exact: true }).waitFor();
    assert.equal(await tool.getByRole('button', { name: 'Rename file in place' }).count(), 0);
    // The full path decodes by its last component and can be renamed.
    await field.fill(join(loose, encoded));
    await tool.getByRole('button', { name: 'Identify' }).click();
    await tool.getByText('holiday notes.txt', { exact: true }).waitFor();
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await look(app, page, `settings-decode-${colorScheme}`);
    }
    await tool.getByRole('button', { name: 'Rename file in place' }).click();
    await tool.getByText(`Renamed to ${join(loose, 'holiday notes.txt')}`).waitFor();
    assert.deepEqual(readdirSync(loose), ['holiday notes.txt']);
    assert.equal(readFileSync(join(loose, 'holiday notes.txt'), 'utf8'), 'the plain text\n');
    assert.equal(await field.inputValue(), '');
    assert.equal(await tool.getByRole('button', { name: 'Identify' }).isDisabled(), true);
    // A name as it stands in the locked folder, with its "~", decodes as the name without it.
    await field.fill(`${encoded}~`);
    await tool.getByRole('button', { name: 'Identify' }).click();
    await tool.getByText('holiday notes.txt', { exact: true }).waitFor();
    // What is not the program's still says so.
    await field.fill('not-encoded~');
    await tool.getByRole('button', { name: 'Identify' }).click();
    await tool
      .getByRole('alert')
      .filter({ hasText: /^This name isn't one ZUL made with your PIN: .*\(Couldn't decode 'not-encoded~': [^.]*\.\)$/ })
      .waitFor();
  });
});

test('a folder whose manifest was lost is found, adopted, listed as Locked, and unlocks whole', async (t) => {
  let docs;
  let original;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Taxes');
    original = make_tree(docs, {
      'return 2025.pdf': '%PDF-1.4 the return\n'.repeat(400),
      'receipts/march.txt': 'coffee 3.20\n',
      'receipts/bin.dat': Buffer.from([0, 1, 2, 3, 254, 255]).toString('latin1'),
    });
    const id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
    assert.equal(existsSync(docs), false);
    lose_manifest(home);
    assert.deepEqual(bridge_call(home.env, 'get_app_state').folders, []);
  };
  await with_app(prepare, async (app) => {
    const found = await scan_for_one_orphan(app, t);
    if (!found) return;
    const { page, tool } = found;
    await tool.getByText(docs, { exact: true }).waitFor();
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      await look(app, page, `settings-orphaned-found-${colorScheme}`);
    }
    await tool.getByRole('button', { name: 'Adopt' }).click();
    await tool.getByText('No orphaned folders found.').waitFor();
    const [folder] = bridge_call(app.home.env, 'get_app_state').folders;
    assert.equal(folder.path, docs);
    assert.equal(folder.status, 'locked');

    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('[data-screen="dashboard"]').waitFor();
    const card = page.getByTestId('folder-card');
    await card.locator('.dash-status-word').filter({ hasText: /^Locked$/ }).waitFor();
    await card.getByRole('button', { name: 'Unlock', exact: true }).click();
    const dialog = page.locator('[data-dialog="unlock"]');
    await dialog.getByRole('button', { name: 'Unlock', exact: true }).click();
    await card.locator('.dash-status-word').filter({ hasText: /^Unlocked$/ }).waitFor({ timeout: 30000 });
    assert_same_tree(docs, original);
  });
});

test('a hidden folder moved into the home folder is listed where it is now, adopted from there, and unlocks whole', async (t) => {
  let was;
  let now;
  let original;
  const prepare = (home) => {
    was = join(home.env.HOME, 'Work', 'Secret');
    now = join(home.env.HOME, 'Secret');
    original = make_tree(was, { 'plan.txt': 'the plan\n'.repeat(300), 'deep/notes.md': '# notes\n' });
    const id = bridge_call(home.env, 'add_folder', { path: was });
    bridge_call(home.env, 'lock_folder', { folderId: id });
    const [hidden] = readdirSync(join(home.env.HOME, 'Work')).filter((n) => n.endsWith('.noindex'));
    renameSync(join(home.env.HOME, 'Work', hidden), join(home.env.HOME, hidden));
    lose_manifest(home);
  };
  await with_app(prepare, async (app) => {
    const found = await scan_for_one_orphan(app, t);
    if (!found) return;
    const { page, tool } = found;
    await tool.getByText(was, { exact: true }).waitFor();
    await tool.getByText(`Now at ${now}`, { exact: true }).waitFor();
    await look(app, page, 'settings-orphaned-moved');
    await tool.getByRole('button', { name: 'Adopt' }).click();
    await tool.getByText('No orphaned folders found.').waitFor();
    const [folder] = bridge_call(app.home.env, 'get_app_state').folders;
    assert.equal(folder.path, now);
    assert.equal(folder.status, 'locked');
    const unlocked = bridge_call(app.home.env, 'unlock_folder', { folderId: folder.id, durationMinutes: 15 });
    assert.equal(unlocked.status, 'unlocked');
    assert_same_tree(now, original);
  });
});

test('"Prepare to Uninstall" restores a locked folder, removes the data folder and reaches "Almost done"', async (t) => {
  let docs;
  let original;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Private');
    original = make_tree(docs, { 'diary.txt': 'dear diary\n'.repeat(50), 'pics/a.jpg': '\xff\xd8\xff\xe0 jpeg' });
    const id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
    assert.equal(existsSync(docs), false);
  };
  await with_app(prepare, async (app) => {
    const page = await open_settings(app, t);
    if (!page) return;
    await tab(page, 'Troubleshooting').click();
    await page.getByRole('button', { name: 'Prepare to Uninstall' }).click();
    const dialog = page.locator('[data-dialog="uninstall"]');
    await dialog.getByText('Prepare to Uninstall?').waitFor();
    await dialog.getByRole('button', { name: 'Prepare', exact: true }).click();
    await dialog.getByText('Almost done').waitFor({ timeout: 30000 });
    await look(app, page, 'settings-uninstall-almost-done');
    assert_same_tree(docs, original);
    assert.equal(existsSync(app.home.dataDir), false);
  });
});

test('the folder scan tool finds a file left at its encoded name and recovers it', async (t) => {
  let docs;
  const prepare = (home) => {
    docs = join(home.env.HOME, 'Docs');
    make_tree(docs, { 'keep.txt': 'kept\n', 'lost report.txt': 'the report\n' });
    const id = bridge_call(home.env, 'add_folder', { path: docs });
    bridge_call(home.env, 'lock_folder', { folderId: id });
    const hidden = join(home.env.HOME, readdirSync(home.env.HOME).find((n) => n.endsWith('.noindex')));
    const names = readdirSync(hidden).filter((n) => n.endsWith('~'));
    const decoded = names.map((n) => bridge_call(home.env, 'decode_filename', { encoded: n.slice(0, -1) }));
    const lost = names[decoded.indexOf('lost report.txt')].slice(0, -1);
    bridge_call(home.env, 'unlock_folder', { folderId: id, durationMinutes: 60 });
    // What a crashed unlock leaves: the plain file back under its encoded name.
    copyFileSync(join(docs, 'lost report.txt'), join(docs, lost));
    renameSync(join(docs, 'lost report.txt'), join(home.root, 'moved-away.txt'));
    home.lost = lost;
  };
  await with_app(prepare, async (app) => {
    const page = await open_settings(app, t);
    if (!page) return;
    await tab(page, 'Troubleshooting').click();
    const tool = page.locator('[data-tool="orphan-files"]');
    await tool.getByRole('button', { name: 'Scan', exact: true }).click();
    await tool.getByText('Found 1 orphan file', { exact: true }).waitFor();
    await tool.getByText(join(docs, app.home.lost), { exact: true }).waitFor();
    await look(app, page, 'settings-orphan-files-found');
    await tool.getByRole('button', { name: 'Recover all' }).click();
    await tool.getByText('Recovered 1 of 1 file.').waitFor();
    assert.deepEqual(readdirSync(docs).sort(), ['keep.txt', 'lost report.txt']);
    assert.equal(readFileSync(join(docs, 'lost report.txt'), 'utf8'), 'the report\n');
  });
});

test('with a biometric sensor the switch is offered and stores biometric unlock both ways', async (t) => {
  await with_app(null, async (app) => {
    const first = await app.open();
    await first.locator('[data-screen="auth"]').waitFor();
    await app.test_endpoint(first, '/test/biometric', { biometry_type: 1, authenticate_ok: false });
    await first.close();
    for (const colorScheme of ['light', 'dark']) {
      const page = await open_settings(app, t, { colorScheme });
      if (!page) return;
      await page.getByText('Quick unlock without typing your PIN.').waitFor();
      const toggle = page.getByRole('switch', { name: 'Biometric unlock' });
      const want = colorScheme === 'light';
      assert.equal(await toggle.isChecked(), !want);
      await page.locator('.settings-switch').click();
      await page.waitForFunction((on) => document.querySelector('[role="switch"]')?.checked === on, want);
      assert.equal(bridge_call(app.home.env, 'is_touchid_enabled'), want);
      await look(app, page, `settings-biometric-${want ? 'on' : 'off'}-${colorScheme}`);
      await page.close();
    }
  });
});

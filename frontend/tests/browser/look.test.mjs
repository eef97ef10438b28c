// Readability and keyboard on every screen and dialog, light and dark: each text that tells the user
// something is measured against what is really behind it (the photograph and its gradient under the
// translucent surfaces, every background and opacity up the tree), and each dialog is screenshot.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { is_still, measure, settled, short_of_ratio } from './contrast.mjs';
import { ARTIFACTS, bridge_call, make_tree, with_app } from './harness.mjs';

const PIN = '2580';

/** Measures a screen, keeps its screenshot, and gathers what falls short. */
async function check(app, page, name, results) {
  // Away from every control, so no hover effect is measured.
  await page.mouse.move(400, 300);
  await page.mouse.move(1, 599);
  mkdirSync(ARTIFACTS, { recursive: true });
  // Something the page shows late (an answer from the program) can begin to fade in after the page has
  // settled; what is kept is looked at again until it was taken with nothing moving.
  let texts = [];
  for (let attempt = 0; attempt < 5; attempt++) {
    await settled(page);
    await app.screenshot(page, name);
    texts = await measure(page);
    if (await is_still(page)) break;
  }
  assert.ok(texts.length > 0, `${name}: no text measured`);
  for (const t of texts) results.push({ screen: name, ...t });
  if (name.includes('-dialog-')) await at_minimum_size(app, page, name);
}

/**
 * Shows the open dialog in the smallest window the program allows and keeps that screenshot too: its
 * panel must stay whole in view and no text in it may run out of its box (an ellipsis meant as one aside).
 */
async function at_minimum_size(app, page, name) {
  await page.setViewportSize({ width: 640, height: 480 });
  try {
    await settled(page);
    await app.screenshot(page, `${name}-640x480`);
    const faults = await page.evaluate(() => {
      const out = [];
      const overlays = [...document.querySelectorAll('.modal-overlay')];
      const panel = overlays.at(-1)?.querySelector('.modal-panel');
      if (!panel) return ['no dialog panel'];
      const box = panel.getBoundingClientRect();
      if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) {
        out.push(`panel out of view: ${JSON.stringify(box)}`);
      }
      for (const el of panel.querySelectorAll('*')) {
        if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
        const style = getComputedStyle(el);
        if (style.textOverflow === 'ellipsis') continue;
        if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible') out.push(`cut: "${el.textContent.trim()}"`);
        const r = el.getBoundingClientRect();
        if (r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5) out.push(`outside the panel: "${el.textContent.trim()}"`);
      }
      return out;
    });
    assert.deepEqual(faults, [], `${name} at 640 x 480`);
  } finally {
    await page.setViewportSize({ width: 800, height: 600 });
  }
}

/** Waits for the focus to reach the control that reads `text`: a dialog gives it once it has been drawn. */
async function focus_reaches(page, text) {
  await page
    .waitForFunction((t) => document.activeElement?.textContent === t, text, { timeout: 30000 })
    .catch(async () => {
      const at = await page.evaluate(() => document.activeElement?.textContent ?? null);
      assert.fail(`the focus never reached "${text}"; it is on ${JSON.stringify(at)}`);
    });
}

async function tab_until(page, text) {
  for (let i = 0; i < 12; i++) {
    if ((await page.evaluate(() => document.activeElement?.textContent ?? '')) === text) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached "${text}"`);
}

for (const colorScheme of ['light', 'dark']) {
  test(`every screen and dialog reads in ${colorScheme}: labels, messages, warnings and buttons`, async () => {
    await with_app({}, async (app) => {
      const results = [];
      const page = await app.open({ colorScheme });
      const shot = (name) => check(app, page, `look-${name}-${colorScheme}`, results);

      await page.locator('[data-screen="onboarding"]').waitFor();
      await shot('onboarding-welcome');
      await page.keyboard.press('Enter'); // "Get Started" has the focus
      await page.getByLabel('PIN (4-6 digits)').waitFor();
      await page.getByLabel('PIN (4-6 digits)').fill('123');
      await page.keyboard.press('Enter'); // too short: the error line
      await page.getByText('PIN must be 4-6 digits').waitFor();
      await shot('onboarding-pin');
      await app.test_endpoint(page, '/test/biometric', { biometry_type: 1, authenticate_ok: false });
      await page.getByLabel('PIN (4-6 digits)').fill(PIN);
      await page.getByLabel('Confirm PIN').fill(PIN);
      await page.keyboard.press('Enter');
      await page.getByText('Enable biometric unlock').waitFor();
      await shot('onboarding-biometric');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.getByText('Quick Start').waitFor();
      await shot('onboarding-quick-start');
      await page.getByRole('button', { name: 'Start Using ZUL' }).click();

      await page.locator('[data-screen="auth"]').waitFor();
      await page.keyboard.type('1111');
      await page.keyboard.press('Enter');
      await page.getByText('Wrong PIN').waitFor();
      await shot('lock-screen');
      await page.keyboard.type(PIN);
      await page.keyboard.press('Enter');

      await page.getByText('No folders yet').waitFor();
      await shot('dashboard-empty');
      const docs = join(app.home.env.HOME, 'Docs');
      make_tree(docs, { 'a.txt': 'a', 'b/c.txt': 'c' });
      await app.test_endpoint(page, '/test/picker', { path: docs });
      await page.locator('.dash-sidebar-footer button').last().click();
      await page.locator('.dash-status-word').filter({ hasText: /^Locked$/ }).waitFor({ timeout: 30000 });
      await page.getByText(/^\d+ files?, \d+ folders?$/).waitFor({ timeout: 30000 });
      await shot('dashboard-locked');

      // Same folder again: the red banner.
      await app.test_endpoint(page, '/test/picker', { path: docs });
      await page.locator('.dash-sidebar-footer button').last().click();
      await page.getByTestId('banner').waitFor();
      await shot('dashboard-banner');

      await page.getByRole('button', { name: 'Unlock', exact: true }).click();
      await page.getByRole('dialog', { name: 'Unlock Folder' }).waitFor();
      await focus_reaches(page, 'Unlock');
      await page.keyboard.press('Tab');
      await shot('dialog-unlock'); // the focus ring on "15 min" after Tab
      await tab_until(page, 'Unlock');
      await page.keyboard.press('Enter');
      await page.locator('.dash-status-word').filter({ hasText: /^Unlocked$/ }).waitFor({ timeout: 30000 });
      await shot('dashboard-unlocked');

      await app.test_endpoint(page, '/test/emit', { event: 'window-close-warning', payload: null });
      await page.getByRole('dialog', { name: 'Folders are still unlocked' }).waitFor();
      await shot('dialog-close-warning');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Folders are still unlocked' }).waitFor({ state: 'detached' });

      await app.test_endpoint(page, '/test/emit', { event: 'close-requested', payload: null });
      await page.getByRole('dialog', { name: 'Unlocked Folders' }).waitFor();
      await shot('dialog-exit-scan');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Unlocked Folders' }).waitFor({ state: 'detached' });

      await page.getByRole('button', { name: 'Open Settings' }).click();
      await page.locator('[data-screen="settings"]').waitFor();
      // The estimate comes a moment after the screen, fading in: measured half faded, it reads too faint.
      await page.locator('[data-estimate]').waitFor();
      await shot('settings-general');
      await page.getByRole('button', { name: 'About' }).click();
      await shot('settings-about');
      await page.getByRole('button', { name: 'Troubleshooting' }).click();
      await page.getByRole('button', { name: 'Scan for orphaned folders' }).click();
      await page.getByText('No orphaned folders found.').waitFor();
      await page.getByRole('button', { name: 'Scan', exact: true }).click();
      await page.getByText('No orphan files found.').waitFor();
      await shot('settings-troubleshooting');
      await page.getByRole('button', { name: 'Prepare to Uninstall' }).click();
      await page.getByRole('dialog', { name: 'Prepare to Uninstall?' }).waitFor();
      await focus_reaches(page, 'Cancel');
      await shot('dialog-uninstall');
      // One Escape closes the dialog only; the settings stay.
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Prepare to Uninstall?' }).waitFor({ state: 'detached' });
      assert.equal(await page.locator('[data-screen="settings"]').count(), 1);
      await focus_reaches(page, 'Prepare to Uninstall');
      // Last, since it removes the program's data: the report of a complete preparation.
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: 'Prepare to Uninstall?' }).waitFor();
      await tab_until(page, 'Prepare');
      await page.keyboard.press('Enter'); // from the keyboard, so the focus ring shows on "Quit ZUL"
      // The uninstall runs beside the rest of the test command's suites: give it time, and say what the
      // dialog showed instead when it does not end.
      await page
        .getByRole('dialog', { name: 'Almost done' })
        .waitFor({ timeout: 90000 })
        .catch(async (error) => {
          const shown = await page.locator('[role="dialog"]').allInnerTexts();
          throw new Error(`${error.message}\nthe dialog showed: ${JSON.stringify(shown)}`);
        });
      await focus_reaches(page, 'Quit ZUL');
      await shot('dialog-uninstall-done');

      mkdirSync(ARTIFACTS, { recursive: true });
      writeFileSync(join(ARTIFACTS, `contrast-${colorScheme}.json`), JSON.stringify(results, null, 1));
      // Every text reads, whatever its colour: the translucent surfaces and the labels through their
      // opacity, the accent, red and orange (and white on them) through their lightness.
      assert.deepEqual(short_of_ratio(results), [], 'texts below 4.5 : 1 (3 : 1 from 18 px)');
    });
  });
}

/** Locks a new folder `name` under the home, with two files; answers its id. */
function locked_folder(home, name) {
  const path = join(home.env.HOME, name);
  make_tree(path, { 'a.txt': 'alpha', 'sub/b.txt': 'beta' });
  const id = bridge_call(home.env, 'add_folder', { path });
  bridge_call(home.env, 'lock_folder', { folderId: id });
  return id;
}

/**
 * Folders in the states a user meets less often: one whose hidden copy was deleted by hand ("Not Found"),
 * one last seen on a drive that is no longer mounted ("Volume offline"), and one plainly locked (which
 * holds the concealment level).
 */
function rare_states(home) {
  bridge_call(home.env, 'setup_pin', { pin: PIN });
  const gone = locked_folder(home, 'Gone');
  const hidden = readdirSync(home.env.HOME).find((n) => n.endsWith('.noindex'));
  rmSync(join(home.env.HOME, hidden), { recursive: true });
  bridge_call(home.env, 'retry_folder_failures', { folderId: gone });
  const away = locked_folder(home, 'Away');
  const seen = JSON.stringify({ path: join(home.env.HOME, 'Away'), mount_point: '/media/zul-unplugged', fs_identity: 'uuid:0' });
  const sql = `INSERT OR REPLACE INTO settings (key, value) VALUES ('folder_volume:${away}', '${seen}')`;
  const r = spawnSync('sqlite3', [join(home.dataDir, 'manifest.db'), sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  locked_folder(home, 'Kept');
}

for (const colorScheme of ['light', 'dark']) {
  test(`the rarer states read in ${colorScheme}: not found, offline, the level held, the database error`, async () => {
    const results = [];
    await with_app({ prepare: rare_states }, async (app) => {
      const page = await app.open({ colorScheme });
      const shot = (name) => check(app, page, `look-${name}-${colorScheme}`, results);
      await page.locator('[data-screen="auth"]').waitFor();
      await page.keyboard.type(PIN);
      await page.keyboard.press('Enter');
      await page.locator('.dash-row').nth(2).waitFor();
      await page.locator('.dash-row', { hasText: 'Gone' }).click();
      await page.locator('.dash-status-word', { hasText: /^Not Found$/ }).waitFor();
      await shot('dashboard-not-found');
      await page.locator('.dash-row', { hasText: 'Away' }).click();
      await page.getByTestId('folder-card').locator('.dash-pill', { hasText: 'Volume offline' }).waitFor();
      await shot('dashboard-offline');
      // A path in the monospace font keeps its letters ("ffl" drawn as one glyph reads as another word).
      const ligatures = await page.locator('.dash-path').evaluate((e) => getComputedStyle(e).fontVariantLigatures);
      assert.equal(ligatures, 'none');
      // Maximised, the card keeps a reading width instead of spreading its labels from their values.
      await page.setViewportSize({ width: 1600, height: 1000 });
      const width = await page.getByTestId('folder-card').evaluate((e) => e.getBoundingClientRect().width);
      assert.ok(width <= 600, `the card is ${width} px wide`);
      await app.screenshot(page, `look-dashboard-maximised-${colorScheme}`);
      await page.setViewportSize({ width: 800, height: 600 });
      await page.getByRole('button', { name: 'Open Settings' }).click();
      await page.getByText('Unlock all folders to change concealment level.').waitFor();
      // The estimate comes after a count of its own, fading in.
      await page.locator('[data-estimate]').waitFor();
      await shot('settings-level-held');
      // "Done" under the pointer still reads.
      await page.getByRole('button', { name: 'Done' }).hover();
      await settled(page);
      const done = (await measure(page)).filter((t) => t.text === 'Done');
      assert.equal(done.length, 1);
      results.push({ screen: `look-settings-done-hovered-${colorScheme}`, ...done[0] });
    });
    await with_app(
      {
        prepare: (home) => {
          mkdirSync(home.dataDir, { recursive: true });
          writeFileSync(join(home.dataDir, 'manifest.db'), 'these bytes are no database, however long they go on');
        },
      },
      async (app) => {
        const page = await app.open({ colorScheme });
        await page.getByText("ZUL couldn't open its database").waitFor();
        await check(app, page, `look-database-error-${colorScheme}`, results);
      },
    );
    writeFileSync(join(ARTIFACTS, `contrast-rare-${colorScheme}.json`), JSON.stringify(results, null, 1));
    assert.deepEqual(short_of_ratio(results), [], 'texts below 4.5 : 1 (3 : 1 from 18 px)');
  });
}

test('at the declared minimum window size nothing is cut: the status bar, the card and the path stay in view', async () => {
  await with_app({}, async (app) => {
    const page = await app.open();
    await page.setViewportSize({ width: 640, height: 480 });
    await page.locator('[data-screen="onboarding"]').waitFor();
    await page.keyboard.press('Enter');
    await page.getByLabel('PIN (4-6 digits)').fill(PIN);
    await page.getByLabel('Confirm PIN').fill(PIN);
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Start Using ZUL' }).click();
    await page.locator('[data-screen="auth"]').waitFor();
    await settled(page);
    await app.screenshot(page, 'min-size-lock-screen');
    await page.keyboard.type(PIN);
    await page.keyboard.press('Enter');
    const docs = join(app.home.env.HOME, 'A folder with a rather long name to see where it ends');
    make_tree(docs, { 'a.txt': 'a' });
    await app.test_endpoint(page, '/test/picker', { path: docs });
    await page.locator('.dash-sidebar-footer button').last().click();
    await page.getByRole('button', { name: 'Unlock', exact: true }).waitFor({ timeout: 30000 });
    await settled(page);
    await app.screenshot(page, 'min-size-dashboard');
    const boxes = await page.evaluate(() =>
      ['.status-bar', '.dash-card', '.dash-actions', '.dash-sidebar-footer'].map((s) => {
        const r = document.querySelector(s)?.getBoundingClientRect();
        return r && { s, right: r.right, bottom: r.bottom };
      }),
    );
    for (const box of boxes) {
      assert.ok(box, 'a part of the dashboard is missing');
      assert.ok(box.right <= 640 && box.bottom <= 480, `${box.s} is cut: ${JSON.stringify(box)}`);
    }
  });
});

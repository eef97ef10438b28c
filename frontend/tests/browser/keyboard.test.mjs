// The dashboard by the keyboard alone, against the real back end: where the focus lands after each
// action, and the order Tab takes through the window.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { bridge_call, make_tree, with_stored_pin } from './harness.mjs';

const PIN = '1234';

/** What has the focus, as a person would name it: its region and its text. */
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'BODY';
    const region = el.closest('[data-testid="folder-sidebar"]')
      ? 'sidebar'
      : el.closest('[data-testid="folder-card"]')
        ? 'card'
        : el.closest('[data-testid="status-bar"]')
          ? 'status'
          : el.closest('.dash-header')
            ? 'header'
            : 'other';
    return `${region}: ${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim()}`;
  });
}

test('after the PIN, an unlock confirmed with Enter, a removal and an addition the focus is on the next control; Tab runs sidebar → card → status bar', async () => {
  await with_stored_pin(
    PIN,
    (home) => {
      for (const name of ['Docs', 'Notes']) {
        const path = join(home.env.HOME, name);
        make_tree(path, { 'a.txt': 'a', 'sub/b.txt': 'b' });
        const id = bridge_call(home.env, 'add_folder', { path });
        bridge_call(home.env, 'lock_folder', { folderId: id });
      }
    },
    async (app) => {
      const page = await app.open();
      await page.locator('[data-screen="auth"]').waitFor();
      await page.keyboard.type(PIN);
      await page.keyboard.press('Enter');
      await page.locator('[data-screen="dashboard"]').waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent === 'Unlock');
      assert.equal(await focused(page), 'card: Unlock');

      // Enter on "Unlock" opens the dialog on its default; Enter there unlocks; the focus then rests on
      // the card's new main button, never on the page's body.
      await page.keyboard.press('Enter');
      await page.locator('[data-dialog="unlock"]').waitFor();
      await page.keyboard.press('Enter');
      await page.locator('.dash-status-word', { hasText: /^Unlocked$/ }).waitFor({ timeout: 15000 });
      await page
        .waitForFunction(() => document.activeElement?.textContent === 'Lock Now', null, { timeout: 5000 })
        .catch(async () => assert.fail(`the focus is on ${await focused(page)}`));
      assert.equal(await focused(page), 'card: Lock Now');
      await page.getByTestId('status-bar').getByText('1 unlocked').waitFor();

      // One full round of Tab from the first row: sidebar, then header and card, then the status bar.
      await page.locator('.dash-row').first().focus();
      const round = [await focused(page)];
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press('Tab');
        const now = await focused(page);
        if (now === round[0]) break;
        round.push(now);
      }
      const regions = round.map((r) => r.split(':')[0]);
      assert.ok(!regions.includes('BODY') && !regions.includes('other'), `a dead stop: ${round.join(' | ')}`);
      const order = ['sidebar', 'header', 'card', 'status'];
      const ranks = regions.map((r) => order.indexOf(r));
      assert.deepEqual(ranks, [...ranks].sort((a, b) => a - b), `out of order: ${round.join(' | ')}`);
      assert.ok(regions.includes('status'), `the status bar is never reached: ${round.join(' | ')}`);

      // Removing the unlocked folder (two presses of its remove button) hands the focus to the next one.
      await page.getByRole('button', { name: 'Remove Folder' }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Click again to confirm removal' }).waitFor();
      await page.keyboard.press('Enter');
      await page.locator('.dash-row').nth(1).waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.activeElement?.textContent === 'Unlock');
      assert.equal(await focused(page), 'card: Unlock');
      await app.screenshot(page, 'keyboard-after-removal');

      // "Add Folder" by Enter: once the new folder is locked the focus is on its main button.
      const added = join(app.home.env.HOME, 'Added');
      make_tree(added, { 'c.txt': 'c' });
      await app.test_endpoint(page, '/test/picker', { path: added });
      await page.getByRole('button', { name: 'Add Folder' }).focus();
      await page.keyboard.press('Enter');
      await page.locator('.dash-row-selected', { hasText: 'Added' }).waitFor();
      await page.locator('.dash-status-word', { hasText: /^Locked$/ }).waitFor({ timeout: 30000 });
      await page
        .waitForFunction(() => document.activeElement?.textContent === 'Unlock', null, { timeout: 5000 })
        .catch(async () => assert.fail(`the focus is on ${await focused(page)}`));
      assert.equal(await focused(page), 'card: Unlock');
      await app.screenshot(page, 'keyboard-after-adding');
    },
  );
});

// The root against the real back end: which screen a start shows, the database error, the look.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { bridge_call, start_app } from './harness.mjs';

async function with_app(options, body) {
  const app = await start_app(options);
  try {
    await body(app);
  } finally {
    await app.stop();
  }
}

const screen_of = (page) => page.locator('[data-screen]').first().getAttribute('data-screen');

test('a fresh start shows onboarding', async () => {
  await with_app({}, async (app) => {
    const page = await app.open();
    await page.locator('[data-screen="onboarding"]').waitFor();
    assert.equal(await screen_of(page), 'onboarding');
    await app.screenshot(page, 'fresh-start-onboarding');
  });
});

test('a stored PIN shows the lock screen', async () => {
  await with_app({ prepare: (home) => bridge_call(home.env, 'setup_pin', { pin: '1234' }) }, async (app) => {
    const page = await app.open();
    await page.locator('[data-screen="auth"]').waitFor();
    await app.screenshot(page, 'stored-pin-lock-screen');
  });
});

test('a corrupt manifest shows the database error with its path and the error text', async () => {
  const prepare = (home) => {
    mkdirSync(home.dataDir, { recursive: true });
    writeFileSync(join(home.dataDir, 'manifest.db'), 'this is not a database, <b>at all</b>'.repeat(100));
  };
  await with_app({ prepare }, async (app) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await app.open({ colorScheme });
      const card = page.locator('.database-error-card');
      await card.waitFor();
      assert.equal(await card.locator('h1').textContent(), "ZUL couldn't open its database");
      assert.equal(await card.locator('.database-error-path').textContent(), join(app.home.dataDir, 'manifest.db'));
      assert.match(await card.locator('.database-error-detail').textContent(), /^SQLite error: /);
      await app.screenshot(page, `database-error-${colorScheme}`);
    }
  });
});

test('dark mode takes the dark tokens; a Tab press shows the focus outline and a click does not', async () => {
  await with_app({}, async (app) => {
    const token = (page) =>
      page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--system-background').trim());
    const light = await app.open({ colorScheme: 'light' });
    await light.locator('[data-screen]').waitFor();
    assert.equal(await token(light), '#fff');
    const dark = await app.open({ colorScheme: 'dark' });
    await dark.locator('[data-screen]').waitFor();
    assert.equal(await token(dark), '#1c1c1e');

    // A button to focus: the page's own, added by the test.
    await dark.evaluate(() => {
      const b = document.createElement('button');
      b.textContent = 'Focus me';
      b.id = 'probe';
      document.querySelector('[data-screen]').append(b);
    });
    const outline = () => dark.evaluate(() => getComputedStyle(document.getElementById('probe')).outlineStyle);
    await dark.click('#probe');
    assert.equal(await outline(), 'none');
    await dark.evaluate(() => document.getElementById('probe').blur());
    await dark.keyboard.press('Tab');
    assert.equal(await dark.evaluate(() => document.activeElement?.id), 'probe');
    assert.equal(await outline(), 'solid');
    assert.equal(await dark.evaluate(() => getComputedStyle(document.getElementById('probe')).outlineWidth), '2px');
  });
});

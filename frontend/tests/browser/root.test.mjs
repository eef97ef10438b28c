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

    // A button to focus, added by the test to the page's screen first in the Tab order, and laid at the
    // window's middle so that no screen's drag strip covers it.
    const add_probe = (page) =>
      page.evaluate(() => {
        const b = document.createElement('button');
        b.textContent = 'Focus me';
        b.id = 'probe';
        Object.assign(b.style, { position: 'fixed', left: '50%', top: '50%', zIndex: '1000' });
        document.querySelector('[data-screen]').prepend(b);
      });
    const outline = (page) =>
      page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('probe'));
        return `${style.outlineStyle} ${style.outlineWidth}`;
      });
    await add_probe(dark);
    await dark.click('#probe');
    assert.equal(await dark.evaluate(() => document.activeElement?.id), 'probe');
    assert.match(await outline(dark), /^none /);
    await add_probe(light);
    await light.keyboard.press('Tab');
    assert.equal(await light.evaluate(() => document.activeElement?.id), 'probe');
    assert.equal(await outline(light), 'solid 2px');
    await app.screenshot(light, 'focus-outline-light');
  });
});

test('text cannot be selected outside fields, and reduced motion shortens every animation', async () => {
  await with_app({}, async (app) => {
    const page = await app.open({ reducedMotion: 'reduce' });
    await page.locator('[data-screen]').waitFor();
    const styles = await page.evaluate(() => {
      const screen = document.querySelector('[data-screen]');
      const input = document.createElement('input');
      screen.append(input);
      const label = screen.querySelector('p') ?? screen;
      return {
        label: getComputedStyle(label).userSelect,
        input: getComputedStyle(input).userSelect,
        cursor: getComputedStyle(input).cursor,
        animation: getComputedStyle(screen).animationDuration,
        iterations: getComputedStyle(screen).animationIterationCount,
      };
    });
    assert.equal(styles.label, 'none');
    assert.equal(styles.input, 'text');
    assert.equal(styles.cursor, 'text');
    assert.ok(parseFloat(styles.animation) < 0.001, `animation lasts ${styles.animation}`);
    assert.equal(styles.iterations, '1');
  });
});

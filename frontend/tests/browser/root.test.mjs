// The root against the real back end: which screen a start shows, the database error, the look.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { bridge_call, until, with_app } from './harness.mjs';

const screen_of = (page) => page.locator('[data-screen]').first().getAttribute('data-screen');

/** A screenshot once the fades, slides and scales have ended. */
async function shot(app, page, name) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  return app.screenshot(page, name);
}

const PIN = '2580';
const SECRET = 'words nobody else should read';

/** Every name and byte of the user's own files (the home without the program's data), as one text. */
function users_files(home) {
  let all = '';
  const own = (path) => !/\/\.(local|config|cache)(\/|$)/.test(path.slice(home.env.HOME.length));
  for (const entry of readdirSync(home.env.HOME, { withFileTypes: true, recursive: true })) {
    const path = join(entry.parentPath ?? entry.path, entry.name);
    if (!own(path)) continue;
    all += `${entry.name}\n`;
    if (entry.isFile()) all += readFileSync(path, 'latin1');
  }
  return all;
}

test('a fresh start shows onboarding', async () => {
  await with_app({}, async (app) => {
    const page = await app.open();
    await page.locator('[data-screen="onboarding"]').waitFor();
    assert.equal(await screen_of(page), 'onboarding');
    await shot(app, page, 'fresh-start-onboarding');
  });
});

test('a stored PIN shows the lock screen', async () => {
  await with_app({ prepare: (home) => bridge_call(home.env, 'setup_pin', { pin: '1234' }) }, async (app) => {
    const page = await app.open();
    await page.locator('[data-screen="auth"]').waitFor();
    await shot(app, page, 'stored-pin-lock-screen');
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
      // The error text is the back end's own, as its command line reports it too.
      const error = (() => {
        try {
          bridge_call(app.home.env, 'get_app_state');
        } catch (e) {
          return e.message.replace(/^get_app_state: /, '');
        }
        return null;
      })();
      assert.match(error, /^SQLite error: /);
      assert.equal(await card.locator('.database-error-detail').textContent(), error);
      await shot(app, page, `database-error-${colorScheme}`);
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
        // The screen's main button may have the focus on arrival: the probe then comes next in Tab order.
        const focused = document.activeElement;
        if (focused && focused !== document.body) focused.after(b);
        else document.querySelector('[data-screen]').prepend(b);
      });
    const outline = (page) =>
      page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('probe'));
        return `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} ${style.outlineOffset}`;
      });
    await add_probe(dark);
    await dark.click('#probe');
    assert.equal(await dark.evaluate(() => document.activeElement?.id), 'probe');
    assert.match(await outline(dark), /^none /);
    await add_probe(light);
    await light.keyboard.press('Tab');
    assert.equal(await light.evaluate(() => document.activeElement?.id), 'probe');
    assert.equal(await outline(light), 'solid 2px rgb(0, 122, 255) 2px');
    await shot(app, light, 'focus-outline-light');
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

test('an unlock that has run out while the dashboard is shown is relocked by the page and concealed on disk', async () => {
  // A real folder, locked and then unlocked for one minute, so that only the page's clock runs it out.
  const prepare = (home) => {
    bridge_call(home.env, 'setup_pin', { pin: PIN });
    home.folderDir = join(home.env.HOME, 'Diaries');
    mkdirSync(join(home.folderDir, '2026'), { recursive: true });
    writeFileSync(join(home.folderDir, '2026', 'march.txt'), SECRET);
    home.folderId = bridge_call(home.env, 'add_folder', { path: home.folderDir });
    bridge_call(home.env, 'lock_folder', { folderId: home.folderId });
    assert.equal(users_files(home).includes(SECRET), false);
    bridge_call(home.env, 'unlock_folder', { folderId: home.folderId, durationMinutes: 1 });
    assert.equal(users_files(home).includes(SECRET), true);
  };
  await with_app({ prepare }, async (app) => {
    const page = await app.open({ before: (p) => p.clock.install() });
    const locks = [];
    page.on('request', (request) => {
      const body = request.postData();
      if (request.url().endsWith('/invoke') && body?.includes('"lock_folder"')) locks.push(JSON.parse(body).args);
    });
    await page.getByPlaceholder('PIN').fill(PIN);
    await page.keyboard.press('Enter');
    await page.locator('[data-screen="dashboard"]').waitFor();
    const bar = page.getByTestId('status-bar');
    await bar.filter({ hasText: '1 unlocked — next relock in 1m' }).waitFor();
    await shot(app, page, 'relock-before-expiry');
    assert.deepEqual(locks, []);
    assert.equal(readFileSync(join(app.home.folderDir, '2026', 'march.txt'), 'utf8'), SECRET);

    // Two minutes later by the page's clock: the next tick relocks the folder.
    await page.clock.setSystemTime(Date.now() + 2 * 60 * 1000);
    await bar.filter({ hasNotText: 'unlocked' }).waitFor();
    // The bar leaves "unlocked" as the lock starts ("locking"); the lock's end is the manifest's "locked".
    const status = () => bridge_call(app.home.env, 'get_app_state').folders.find((f) => f.id === app.home.folderId).status;
    await until('the relock to end', () => status() === 'locked');
    assert.deepEqual(locks, [{ folderId: app.home.folderId }]);
    assert.equal(existsSync(app.home.folderDir), false);
    const disk = users_files(app.home);
    for (const plain of [SECRET, 'Diaries', '2026', 'march.txt']) assert.equal(disk.includes(plain), false, plain);
    assert.equal(await screen_of(page), 'dashboard');
    assert.equal(await page.getByRole('alert').count(), 0);
    await shot(app, page, 'relock-after-expiry');
  });
});

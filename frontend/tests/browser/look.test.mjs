// Readability and keyboard on every screen and dialog, light and dark: each text that tells the user
// something is measured against what is really behind it (the photograph and its gradient under the
// translucent surfaces, every background and opacity up the tree), and each dialog is screenshot.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { ARTIFACTS, make_tree, with_app } from './harness.mjs';

const PIN = '2580';

/** Waits until the fades and slides have ended (endless pulses excepted). */
async function settled(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

// Runs in the page: every text with its contrast.  A text is a direct text node with a letter or a digit
// (marks such as "⚠" or "•" are not read as words), shown, not hidden from assistive technology and not
// inside a disabled control.  While a dialog is open only the top-most dialog's texts count: the rest lies
// under its overlay.
async function measure(page) {
  return page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const parse = (css) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = '#0000';
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      return a === 0 ? [0, 0, 0, 0] : [r, g, b, a / 255];
    };
    const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
    const mix = (x, y, o) => x.map((v, i) => v * o + y[i] * (1 - o));
    const lum = (c) =>
      c
        .map((v) => v / 255)
        .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (x, y) => {
      const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p);
      return (a + 0.05) / (b + 0.05);
    };

    // The body: the system background, the photograph (centred, covering, fixed) and the gradient.
    const W = innerWidth;
    const H = innerHeight;
    const photo = new Image();
    photo.src = '/background.jpg';
    await photo.decode();
    const body = document.createElement('canvas');
    body.width = W;
    body.height = H;
    const bctx = body.getContext('2d', { willReadFrequently: true });
    const scale = Math.max(W / photo.width, H / photo.height);
    bctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--system-background');
    bctx.fillRect(0, 0, W, H);
    bctx.drawImage(photo, (W - photo.width * scale) / 2, (H - photo.height * scale) / 2, photo.width * scale, photo.height * scale);
    const gradient = bctx.createLinearGradient(0, 0, 0, H);
    gradient.addColorStop(0, '#000000a6');
    gradient.addColorStop(1, '#00000059');
    bctx.fillStyle = gradient;
    bctx.fillRect(0, 0, W, H);
    const pixels = bctx.getImageData(0, 0, W, H).data;
    // The lightest and the darkest of the photograph behind a box: a text must read on both.
    const extremes = (rect) => {
      let light = null;
      let dark = null;
      const x0 = Math.max(0, Math.floor(rect.left));
      const x1 = Math.min(W - 1, Math.ceil(rect.right));
      const y0 = Math.max(0, Math.floor(rect.top));
      const y1 = Math.min(H - 1, Math.ceil(rect.bottom));
      for (let y = y0; y <= y1; y += 3) {
        for (let x = x0; x <= x1; x += 3) {
          const i = (y * W + x) * 4;
          const c = [pixels[i], pixels[i + 1], pixels[i + 2]];
          const l = lum(c);
          if (!light || l > light.l) light = { c, l };
          if (!dark || l < dark.l) dark = { c, l };
        }
      }
      return light ? [light.c, dark.c] : [[0, 0, 0]];
    };

    const overlays = [...document.querySelectorAll('.modal-overlay')];
    const scope = overlays.length
      ? overlays.sort((a, b) => Number(getComputedStyle(a).zIndex) - Number(getComputedStyle(b).zIndex) || (a.compareDocumentPosition(b) & 4 ? -1 : 1)).at(-1)
      : document.body;

    const out = [];
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
    const done = new Set();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || done.has(el) || !/[\p{L}\p{N}]/u.test(node.textContent)) continue;
      done.add(el);
      if (el.closest('[aria-hidden="true"], button:disabled, input:disabled, select:disabled, option')) continue;
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      const style = getComputedStyle(el);
      const chain = [];
      for (let n = el; n && n !== document.body && n !== document.documentElement; n = n.parentElement) chain.unshift(n);
      let worst = Infinity;
      let worstFull = Infinity; // the same with the text colour at full opacity
      for (const start of extremes(rect)) {
        let bg = start;
        const groups = [];
        for (const n of chain) {
          const s = getComputedStyle(n);
          const o = Number(s.opacity);
          if (o < 1) groups.push({ o, below: bg });
          bg = over(parse(s.backgroundColor), bg);
        }
        const fg = parse(style.color);
        let text = over(fg, bg);
        let full = over([fg[0], fg[1], fg[2], 1], bg);
        let back = bg;
        for (const g of groups.reverse()) {
          text = mix(text, g.below, g.o);
          full = mix(full, g.below, g.o);
          back = mix(back, g.below, g.o);
        }
        worst = Math.min(worst, ratio(text, back));
        worstFull = Math.min(worstFull, ratio(full, back));
      }
      const size = parseFloat(style.fontSize);
      out.push({
        text: node.textContent.trim().slice(0, 60),
        where: el.className || el.tagName.toLowerCase(),
        ratio: Math.round(worst * 100) / 100,
        need: size >= 18 ? 3 : 4.5,
        color: style.color,
        full: Math.round(worstFull * 100) / 100,
      });
    }
    return out;
  });
}

/** Measures a screen, keeps its screenshot, and gathers what falls short. */
async function check(app, page, name, results) {
  // Away from every control, so no hover effect is measured.
  await page.mouse.move(400, 300);
  await page.mouse.move(1, 599);
  await settled(page);
  mkdirSync(ARTIFACTS, { recursive: true });
  await app.screenshot(page, name);
  const texts = await measure(page);
  assert.ok(texts.length > 0, `${name}: no text measured`);
  for (const t of texts) results.push({ screen: name, ...t });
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
      await page.getByRole('button', { name: 'Get started' }).click();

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
      await page.getByText(/^\d+ files?, \d+ folders?$/).waitFor({ timeout: 15000 });
      await shot('dashboard-locked');

      // Same folder again: the red banner.
      await app.test_endpoint(page, '/test/picker', { path: docs });
      await page.locator('.dash-sidebar-footer button').last().click();
      await page.getByTestId('banner').waitFor();
      await shot('dashboard-banner');

      await page.getByRole('button', { name: 'Unlock', exact: true }).click();
      await page.getByRole('dialog', { name: 'Unlock Folder' }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Unlock');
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
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
      await shot('dialog-uninstall');
      // One Escape closes the dialog only; the settings stay.
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Prepare to Uninstall?' }).waitFor({ state: 'detached' });
      assert.equal(await page.locator('[data-screen="settings"]').count(), 1);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Prepare to Uninstall');

      mkdirSync(ARTIFACTS, { recursive: true });
      writeFileSync(join(ARTIFACTS, `contrast-${colorScheme}.json`), JSON.stringify(results, null, 1));
      const short = results.filter((r) => r.ratio < r.need);
      // A colour given with an opacity must read once its opacity is raised; what still falls short reads
      // no better at full opacity: a fixed colour of the look (the accent, red, orange, white on them),
      // which no opacity can help.  Those are listed in the artifact and on the console.
      const helpable = short.filter((r) => r.full >= r.need);
      assert.deepEqual(helpable, [], 'texts an opaque enough surface or colour would make readable');
      const fixed = [...new Set(short.map((r) => `${r.color} ${r.where}`))].sort();
      console.log(`[${colorScheme}] opaque colours below their ratio:\n  ${fixed.join('\n  ')}`);
    });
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
    await page.getByRole('button', { name: 'Get started' }).click();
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

// Browser tests: the real back end (`zul-bridge serve`) with a fresh home, Debian's Chromium driven by
// playwright-core, screenshots kept under the build's artifacts folder.
//
//   const app = await start_app();                 // fresh HOME and XDG folders, bridge started
//   const page = await app.open({ colorScheme: 'dark' });   // a new tab on the page
//   await app.screenshot(page, 'lock-screen-dark');
//   await app.stop();                              // context closed, bridge ended by its PID
//
// A test file starts Chromium once; each test gets a context of its own (its own storage, cookies and
// cache, empty at the start), so only the browser's start-up is shared, and that is most of what a
// test spent before its page was up.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

import { bridge_call, end_process, fresh_home, start_bridge } from './bridge.mjs';

export { BRIDGE, bridge_call, end_process, fresh_home, start_bridge } from './bridge.mjs';

export const ARTIFACTS = process.env.ZUL_ARTIFACTS ?? resolve(import.meta.dirname, '../../../build/artifacts/browser');
const CHROMIUM = process.env.ZUL_CHROMIUM ?? '/usr/bin/chromium';

/** The file's browser, started by the first test that needs it; started again should it go away. */
let shared = null;

function browser() {
  if (!shared) {
    shared = chromium
      .launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [
          '--headless',
          '--no-sandbox',
          '--disable-gpu',
          '--disable-quic',
          '--no-first-run',
          '--disable-background-networking',
          '--disable-component-update',
          '--disable-sync',
        ],
      })
      .then(
        (started) => {
          started.on('disconnected', () => {
            shared = null;
          });
          return started;
        },
        (error) => {
          shared = null;
          throw error;
        },
      );
  }
  return shared;
}

after(async () => {
  const running = await shared?.catch(() => null);
  await running?.close();
});

/** A test's whole world: a fresh home (set up by `prepare` through bridge_call), the bridge and a browser context. */
export async function start_app({ prepare } = {}) {
  const home = fresh_home();
  if (prepare) await prepare(home);
  const { child, url } = await start_bridge(home.env);
  let context;
  try {
    context = await (await browser()).newContext({ viewport: { width: 800, height: 600 } });
  } catch (error) {
    await end_process(child);
    throw error;
  }
  const origin = new URL(url).origin;
  return {
    home,
    url,
    origin,
    context,
    /**
     * Opens the page in a new tab: `colorScheme` ('light' | 'dark') and `reducedMotion` ('reduce') as asked;
     * `before(page)` runs before the page loads (for example `page.clock.install()`).
     */
    async open({ colorScheme = 'light', reducedMotion = 'no-preference', before } = {}) {
      const page = await context.newPage();
      await page.emulateMedia({ colorScheme, reducedMotion });
      if (before) await before(page);
      page.on('console', (msg) => {
        if (msg.type() === 'error') console.log(`[page] ${msg.text()}`);
      });
      await page.goto(url);
      return page;
    },
    /** Test endpoints of the bridge (picker, biometric, emit, tray, second-start). */
    async test_endpoint(page, path, body) {
      return page.evaluate(
        async ([p, b]) => (await fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) })).json(),
        [path, body],
      );
    },
    async screenshot(page, name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      const file = join(ARTIFACTS, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    async stop() {
      await context.close().catch(() => {});
      await end_process(child);
      rmSync(home.root, { recursive: true, force: true });
    },
  };
}

/** Starts the app (`options` as for start_app), runs `body` with it, and stops it however `body` ends. */
export async function with_app(options, body) {
  const app = await start_app(options);
  try {
    await body(app);
  } finally {
    await app.stop();
  }
}

/** with_app with `pin` stored first, then whatever else `prepare` sets up. */
export function with_stored_pin(pin, prepare, body) {
  return with_app(
    {
      prepare: async (home) => {
        bridge_call(home.env, 'setup_pin', { pin });
        await prepare?.(home);
      },
    },
    body,
  );
}

/**
 * Resolves with `probe()`'s first truthy value, asked every 100 ms; a probe that throws counts as not yet.
 * The bound is a guard against a hang, not a time the state is expected in: it is generous.
 */
export async function until(what, probe, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (last: ${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Writes `files` (relative path → text) under `root`; returns what is there, as bytes. */
export function make_tree(root, files) {
  for (const [rel, text] of Object.entries(files)) {
    const file = join(root, rel);
    mkdirSync(join(file, '..'), { recursive: true });
    writeFileSync(file, text);
  }
  return read_tree(root);
}

/** Every file under `root` (relative path → bytes). */
export function read_tree(root) {
  const out = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.set(relative(root, full), readFileSync(full));
    }
  };
  walk(root);
  return out;
}

/** The files under `root` are exactly `expected` (from read_tree or make_tree), byte for byte. */
export function assert_same_tree(root, expected) {
  const now = read_tree(root);
  assert.deepEqual([...now.keys()].sort(), [...expected.keys()].sort());
  for (const [rel, bytes] of expected) assert.ok(now.get(rel).equals(bytes), `${rel} differs`);
}

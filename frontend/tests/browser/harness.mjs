// Browser tests: the real back end (`zul-bridge serve`) with a fresh home, Debian's Chromium driven by
// playwright-core, screenshots kept under the build's artifacts folder.
//
//   const app = await start_app();                 // fresh HOME and XDG folders, bridge started
//   const page = await app.open({ colorScheme: 'dark' });   // a new tab on the page
//   await app.screenshot(page, 'lock-screen-dark');
//   await app.stop();                              // browser closed, bridge ended by its PID

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const BRIDGE = process.env.ZUL_BRIDGE ?? resolve(import.meta.dirname, '../../../build/bin/zul-bridge');
export const ARTIFACTS = process.env.ZUL_ARTIFACTS ?? resolve(import.meta.dirname, '../../../build/artifacts/browser');
const CHROMIUM = process.env.ZUL_CHROMIUM ?? '/usr/bin/chromium';
const START_TIMEOUT_MS = 20000;

/** A private home with its own XDG folders. */
export function fresh_home() {
  const root = mkdtempSync(join(tmpdir(), 'zul-browser-'));
  const env = {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'home/.local/share'),
    XDG_CONFIG_HOME: join(root, 'home/.config'),
    XDG_CACHE_HOME: join(root, 'home/.cache'),
    XDG_STATE_HOME: join(root, 'home/.local/state'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  };
  for (const key of ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR']) {
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  }
  return { root, env, dataDir: join(env.XDG_DATA_HOME, 'ZUL') };
}

/** Runs one command through `zul-bridge call` in that home; returns its JSON answer or throws its error. */
export function bridge_call(env, command, args = {}) {
  const r = spawnSync(BRIDGE, ['call', command, JSON.stringify(args)], { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${command}: ${r.stderr.trim()}`);
  return JSON.parse(r.stdout);
}

/** Starts `zul-bridge serve` and resolves with its page URL once it has printed it. */
export function start_bridge(env) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(BRIDGE, ['serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`zul-bridge serve printed no URL in time: ${err}`));
    }, START_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^ZUL_BRIDGE_URL=(\S+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePromise({ child, url: m[1] });
      }
    });
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(Object.assign(new Error(`zul-bridge serve ended with ${code}: ${err.trim()}`), { exitCode: code }));
    });
  });
}

/** Ends a process we started, by its PID, and waits for it. */
export function end_process(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once('exit', () => done());
    process.kill(child.pid, 'SIGTERM');
    setTimeout(() => {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
    }, 5000).unref();
  });
}

/** A test's whole world: a fresh home (set up by `prepare` through bridge_call), the bridge and a browser. */
export async function start_app({ prepare } = {}) {
  const home = fresh_home();
  if (prepare) await prepare(home);
  const { child, url } = await start_bridge(home.env);
  const profile = join(home.root, 'chromium-profile');
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 800, height: 600 },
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
    });
  } catch (error) {
    await end_process(child);
    throw error;
  }
  const origin = new URL(url).origin;
  return {
    home,
    url,
    origin,
    browser,
    /**
     * Opens the page in a new tab: `colorScheme` ('light' | 'dark') and `reducedMotion` ('reduce') as asked;
     * `before(page)` runs before the page loads (for example `page.clock.install()`).
     */
    async open({ colorScheme = 'light', reducedMotion = 'no-preference', before } = {}) {
      const page = await browser.newPage();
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
      await browser.close().catch(() => {});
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

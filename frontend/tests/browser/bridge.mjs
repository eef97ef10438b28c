// The real back end for the browser tests: a private home, `zul-bridge serve` started and ended by its PID,
// and single commands through `zul-bridge call`.  Kept apart from the browser (harness.mjs), so that
// run.mjs can probe the bridge without joining a test run.

import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const BRIDGE = process.env.ZUL_BRIDGE ?? resolve(import.meta.dirname, '../../../build/bin/zul-bridge');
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

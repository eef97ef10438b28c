// Runs the browser tests; exits 77 (skipped) when this build's bridge cannot serve the page yet.
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { BRIDGE, end_process, fresh_home, start_bridge } from './bridge.mjs';

const probe = fresh_home();
try {
  const { child } = await start_bridge(probe.env);
  await end_process(child);
} catch (error) {
  rmSync(probe.root, { recursive: true, force: true });
  if (error.exitCode === 2) {
    console.log(`${BRIDGE} has no "serve" yet: browser tests skipped`);
    process.exit(77);
  }
  throw error;
}
rmSync(probe.root, { recursive: true, force: true });

const dir = import.meta.dirname;
const files = readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).map((f) => join(dir, f));
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...files], { stdio: 'inherit' });
process.exit(r.status ?? 1);

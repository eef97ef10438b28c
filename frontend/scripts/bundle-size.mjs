// Prints the size of every built script and style sheet: plain, gzip and brotli.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

// The same folder as vite.config.mjs writes to.
const out = process.env.ZUL_FRONTEND_OUT_DIR || fileURLToPath(new URL('../dist', import.meta.url));
const dir = join(out, 'assets');
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`.padStart(10);
for (const name of readdirSync(dir).sort()) {
  if (!/\.(js|css)$/.test(name)) continue;
  const bytes = readFileSync(join(dir, name));
  const gz = gzipSync(bytes, { level: 9 }).length;
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`bundle ${name.padEnd(28)} plain ${kb(bytes.length)}  gzip ${kb(gz)}  brotli ${kb(br)}`);
}

import { defineConfig } from 'vitest/config';

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    unstubGlobals: true,
    // One module graph and one page per worker, not per file: a fresh graph and page for each file cost
    // more than half the run. So a test file leaves nothing behind (its DOM, globals, timers and module
    // doubles); a file that replaces modules takes a graph of its own (see dashboard.test.tsx).
    isolate: false,
    // Threads start and share the module cache a little cheaper than forks here.
    pool: 'threads',
    // A bound that stops a test that hangs, not a speed check: on a small machine busy with the other
    // suites, a file's first test (which loads its modules) has taken over 7 s.
    testTimeout: 30_000,
  },
});

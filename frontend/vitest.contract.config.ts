import { defineConfig } from 'vitest/config';

// Tests that need the built program; CTest runs them with ZUL_BRIDGE set.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/contract/**/*.test.ts'],
  },
});

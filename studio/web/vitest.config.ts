import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['./src/test-setup.ts'],
    // A 2-core CI machine under load can take several seconds for the archive and parser cases;
    // a test's time limit is a hang guard, not a speed check.
    testTimeout: 30_000,
  },
});

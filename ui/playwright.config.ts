import { availableParallelism } from 'node:os';
import { defineConfig } from '@playwright/test';
import { chromiumLaunch } from './e2e/fixtures/chromium';

export default defineConfig({
  testDir: './e2e',
  testMatch: '**/*.flow.ts',
  globalSetup: './e2e/fixtures/global-setup.ts',
  fullyParallel: true,
  // One browser per core at most: a small machine runs fewer at once instead of timing out.
  workers: Math.max(1, Math.min(4, availableParallelism())),
  retries: 0,
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 1200, height: 800 },
    launchOptions: chromiumLaunch,
  },
});

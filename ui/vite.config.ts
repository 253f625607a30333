/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';

// The code-hosting API origin lives beside the page's security policy, which must admit it;
// tests point both at a local fake.
const appConfig = JSON.parse(readFileSync(new URL('../config/app.json', import.meta.url), 'utf8'));
const codeHostingApiOrigin: string = process.env.QUOR_CODE_HOSTING_API_ORIGIN ?? appConfig.codeHostingApiOrigin;
// The webcam preview's WHEP endpoint; the policy's connect-src admits its folder.
const whepEndpoint: string = appConfig.whepEndpoint;

// The native shell embeds exactly three files (page, one module, one stylesheet) and hashes the
// module for its script policy, so everything is forced into a single chunk.
export default defineConfig({
  base: '/',
  define: {
    // The web service's token for builds that ship one; empty means none is sent.
    __QUOR_DEFAULT_APP_TOKEN__: JSON.stringify(process.env.QUOR_DEFAULT_APP_TOKEN ?? ''),
    __QUOR_CODE_HOSTING_API_ORIGIN__: JSON.stringify(codeHostingApiOrigin),
    __QUOR_WHEP_ENDPOINT__: JSON.stringify(whepEndpoint),
  },
  esbuild: { jsx: 'automatic' },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    target: 'es2021',
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Some tests run real shells and git, and the machine is shared: a slow run is not a
    // failure, a wrong answer is.
    testTimeout: 30_000,
  },
});

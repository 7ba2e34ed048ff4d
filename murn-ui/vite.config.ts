/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell serves dist/ on its own origin under a policy that allows no
// inline script, so the build must emit scripts only as files.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  server: { port: 3000, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Component tests wait on promises; a machine shared with builds can be slow.
    testTimeout: 20000,
    setupFiles: ['src/testing/setup.ts'],
  },
});

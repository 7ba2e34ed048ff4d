/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

// The built page loads a small first script ahead of the interface's own (src/early.ts), so that
// its asking for the first screen's answers does not wait for the larger one to load.
function earlyScript(): Plugin {
  return {
    name: 'murn-early-script',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const early = Object.values(ctx.bundle ?? {}).find((c) => c.type === 'chunk' && c.isEntry && c.name === 'early');
        if (!early || early.type !== 'chunk') throw new Error('the early script was not built');
        const preloads = early.imports.map((file) => `<link rel="modulepreload" crossorigin href="/${file}">`);
        const tags = [...preloads, `<script type="module" crossorigin src="/${early.fileName}"></script>`];
        const first = html.indexOf('<script type="module"');
        if (first < 0) throw new Error('index.html has no module script');
        // Each preload once, ahead of both scripts.
        const rest = html
          .slice(first)
          .split('\n')
          .filter((line) => !preloads.includes(line.trim()))
          .join('\n');
        return html.slice(0, first) + tags.join('\n    ') + '\n    ' + rest;
      },
    },
  };
}

// The shell serves dist/ on its own origin under a policy that allows no
// inline script, so the build must emit scripts only as files.
export default defineConfig({
  plugins: [react(), earlyScript()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2022',
    rollupOptions: { input: { index: 'index.html', early: 'src/early.ts' } },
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

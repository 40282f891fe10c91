import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

// The native side embeds whatever lands in dist/ beside web/, so the page is
// one script and one style sheet with absolute paths and no inline code.
export default defineConfig({
  plugins: [svelte()],
  // Unit tests run the client build of the runes, as the page does.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  base: '/',
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  server: { port: 5173, strictPort: true },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
    // UTC unless a zone is given: the world-clock tests also run in other zones.
    env: { TZ: process.env.TZ || 'UTC' },
  },
});

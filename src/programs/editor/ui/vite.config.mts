// Builds the editor page into one document, one script and one stylesheet under /assets/.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  // Caches live with the project's npm packages, never beside the sources.
  cacheDir: fileURLToPath(new URL('../../../../node_modules/.vite/editor-page', import.meta.url)),
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    // The sources' own language level (tsconfig.json): WebKitGTK and Chromium run it as written.
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
});

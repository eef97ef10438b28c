import { defineConfig } from 'vite';

// The program's build puts the output and vite's cache under its own build folder (ZUL_FRONTEND_OUT_DIR,
// ZUL_FRONTEND_CACHE_DIR), so that building never writes into the source tree; a plain `npm run build`
// writes dist/.  Plain JavaScript, so that it loads without being bundled into a temporary file first.
const outDir = process.env.ZUL_FRONTEND_OUT_DIR || 'dist';
const cacheDir = process.env.ZUL_FRONTEND_CACHE_DIR || 'node_modules/.vite';

// One module script and one style sheet with content-derived names, nothing inlined (the page's policy
// forbids data: URIs and inline scripts), no source maps.
export default defineConfig({
  base: '/',
  cacheDir,
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
});

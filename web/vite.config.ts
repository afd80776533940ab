import { defineConfig } from 'vite';
import { readdirSync } from 'node:fs';
import { resolve } from 'node:path';

// One entry per page script in src/pages; the server renders the templates and reads the manifest
// to emit the hashed script and style tags of each page.
const pagesDir = resolve(import.meta.dirname, 'src/pages');
const input = Object.fromEntries(
  readdirSync(pagesDir)
    .filter((name) => /\.tsx?$/.test(name))
    .map((name) => [name.replace(/\.tsx?$/, ''), resolve(pagesDir, name)]),
);

export default defineConfig({
  base: '/static/dist/',
  publicDir: false,
  build: {
    outDir: resolve(import.meta.dirname, '../resources/static/dist'),
    emptyOutDir: true,
    manifest: true,
    target: 'es2022',
    sourcemap: true,
    rollupOptions: { input },
  },
});

// The browser's lyric splitter against the server's golden cases: the module the pages bundle, compiled
// from its TypeScript source with the front end's own compiler, gives exactly the server's slides.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, resolve } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const require = createRequire(resolve(root, 'web/package.json'));
const ts = require('typescript');

async function loadSplitter() {
  const source = readFileSync(resolve(root, 'web/src/lib/lyrics.ts'), 'utf8');
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  return import(`data:text/javascript;base64,${Buffer.from(outputText).toString('base64')}`);
}

test('the browser splitter gives the server slides for every golden case', async () => {
  const { splitLyrics, lyricBlocks } = await loadSplitter();
  const cases = JSON.parse(readFileSync(resolve(root, 'tests/fixtures/lyrics/split_golden.json'), 'utf8'));
  assert.ok(cases.length >= 10);
  for (const c of cases) assert.deepEqual(splitLyrics(c.lyrics), c.slides, c.name);
  // Blocks are numbered as slides count them: the quick edit of block 1 edits the second visible block.
  assert.deepEqual(lyricBlocks('a\n\n\n b\n\nc'), ['a', ' b', 'c']);
});

// Damaged Library files in the real program: the Studio still opens with every readable song, names
// each damaged file with where its parser stopped, and a change that may concern one is refused while
// the file stays byte for byte as it was.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { island, launchBrowser, startProgram, watchErrors } from './harness.mjs';

// file, bytes, where the parser stopped (the last character it read), how the message starts
const DAMAGED = [
  ['songs/terpotong.json', '{"songs": [\n  {"title": "Setengah"', 2, 23, 'JSON terpotong'],
  ['songs/teks.json', '"bukan lagu"', 1, 1, 'Isi file bukan lagu'],
  ['songs/utf8.json', Buffer.from('{"title": "R\xe9"}', 'latin1'), 1, 14, 'Teks di dalamnya bukan UTF-8'],
  ['songs/entri.json', '{"user_id": 1, "songs": [{"title": "A"}, 7]}', 1, 42, 'Lagu ke-2 di dalam "songs" bukan objek'],
];

let program;
let browser;
const errors = [];

before(async () => {
  program = await startProgram({
    prepare(library) {
      for (const [file, bytes] of DAMAGED) writeFileSync(path.join(library, file), bytes);
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('the Studio opens beside damaged song files, names each, and a change that may concern them is refused', async () => {
  const context = await browser.newContext();
  watchErrors(context, errors);
  const page = await context.newPage();
  const answer = await page.goto(`${program.url}/studio`);
  assert.equal(answer.status(), 200);
  const state = await island(page);
  assert.ok(state.song_count > 0, 'the readable songs are counted');
  await page.waitForSelector('.song-row');
  const warnings = state.library_warnings.map((w) => [w.file, w.line, w.column]).sort();
  assert.deepEqual(warnings, DAMAGED.map(([file, , line, column]) => [file, line, column]).sort());
  for (const [file, , , , start] of DAMAGED) {
    const warning = state.library_warnings.find((w) => w.file === file);
    assert.ok(warning.message.startsWith(start), `${file}: ${warning.message}`);
  }
  await page.waitForSelector('#library-warnings');
  const shown = await page.$$eval('#library-warnings .library-warning', (rows) => rows.map((row) => row.dataset.file));
  assert.deepEqual(shown.sort(), DAMAGED.map(([file]) => file).sort());

  // A song no readable file holds may be in a damaged one: the change is refused with the file's name.
  const refused = await page.evaluate(async () => {
    const reply = await fetch('/song/424242/favorite', { method: 'POST', headers: { 'X-Requested-With': 'XMLHttpRequest' } });
    return { status: reply.status, body: await reply.json() };
  });
  assert.equal(refused.status, 409);
  assert.match(refused.body.error, /file "songs\/[a-z0-9]+\.json" tidak dapat dibaca/);
  for (const [file, bytes] of DAMAGED) {
    assert.deepEqual(readFileSync(path.join(program.library, file)), Buffer.from(bytes), `${file} is unchanged`);
  }
  await context.close();
  assert.deepEqual(errors.filter((e) => !e.includes('409')), []);
});

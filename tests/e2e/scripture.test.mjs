// Scripture from an empty Bible folder to the screen: a Bible imported on the Bible page, a passage
// typed in the Studio's scripture panel, sent live verse by verse, and kept in the worship order.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { expectShown, island, openBrowser, openOutput, startProgram } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const NESTED = readFileSync(path.join(here, '../fixtures/bible/nested.json'));

let program;
let browser;
let operator;
let outputs;
const errors = [];

before(async () => {
  program = await startProgram();
  ({ browser, operator, outputs } = await openBrowser(errors));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('a Bible imported on the Bible page is read from the Studio and shown with its reference', async () => {
  const bible = await operator.newPage();
  await bible.goto(`${program.url}/bible/`);
  await bible.setInputFiles('input[name="bible_file"]', { name: 'tb.json', mimeType: 'application/json', buffer: NESTED });
  await bible.click('form.bible-row button[type="submit"]');
  await bible.waitForSelector('.bible-notice.notice-success');
  assert.equal(await bible.textContent('.bible-notice'), 'Alkitab Terjemahan Uji berhasil diimport.');
  await bible.waitForSelector('.bible-card[data-bible-id="terjemahan-uji"]');
  // The navigation leads to the Studio.
  await bible.click('#nav-studio');
  await bible.waitForURL(/\/studio/);

  const studio = bible;
  const first = await island(studio);
  const playlist = first.playlists.find((p) => p.name === 'Ibadah Minggu');
  await studio.goto(`${program.url}/studio?playlist_id=${playlist.id}`);
  const token = (await island(studio)).output_token;
  await studio.waitForSelector('#relay-status[data-status="live"]');
  const projector = await openOutput(outputs, program, token);
  const stage = await openOutput(outputs, program, token, 'stage');

  await studio.click('.library-tabs button[data-section="scripture"]');
  await studio.waitForSelector('#scripture-translation option[value="terjemahan-uji"]', { state: 'attached' });
  await studio.fill('#scripture-reference', 'Yoh 3:16-17');
  await studio.click('#scripture-show');
  await studio.waitForSelector('#scripture-live');
  await studio.click('#scripture-live');

  await expectShown(projector, 'Karena begitu besar kasih Allah akan dunia ini');
  await expectShown(projector, 'Yohanes 3:16 · Terjemahan Uji', '.live-layer[data-current] .live-reference');
  await expectShown(stage, 'Yohanes 3:16', '.live-layer[data-current] .stage-label');
  await expectShown(stage, 'Sebab Allah mengutus Anak-Nya ke dalam dunia', '.live-layer[data-current] .stage-next .live-text');

  await studio.click('#next-button');
  await expectShown(projector, 'Sebab Allah mengutus Anak-Nya ke dalam dunia');
  await expectShown(projector, 'Yohanes 3:17 · Terjemahan Uji', '.live-layer[data-current] .live-reference');

  // Kept in the order as a text item with the words themselves.
  await studio.click('#scripture-add');
  await studio.waitForFunction(() => document.querySelector('.scripture-message')?.textContent === 'Ditambahkan ke urutan ibadah');
  const reloaded = await operator.newPage();
  await reloaded.goto(`${program.url}/studio?playlist_id=${playlist.id}`);
  const items = (await island(reloaded)).schedule_items;
  const added = items[items.length - 1];
  assert.equal(added.type, 'text');
  assert.match(added.slides[0].text, /^Yohanes 3:16-17 \(Terjemahan Uji\)/);
  assert.ok(!('song_id' in added) || added.song_id == null, 'a passage is never linked to a song');
  await reloaded.close();
  assert.deepEqual(errors, []);
});

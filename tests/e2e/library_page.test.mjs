// Preparing a service from an empty Library, in Chromium against the real program: a collection, three
// songs typed in the editor (one pasted without markers, taking the suggested labels), a JSON import, an
// order of songs and a text item reordered by dragging, the Studio playing it, and a scheduled song
// deleted and restored from the order. A second Library page sees every change without a reload.
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { expectShown, island, launchBrowser, startProgram, watchErrors } from './harness.mjs';

let program;
let browser;
let context;
let library;
const errors = [];

const orderTitles = (page) => page.$$eval('#order-items .order-item .order-title', (rows) => rows.map((row) => row.textContent));
const toast = async (page, text) => page.waitForFunction((t) => document.getElementById('toast')?.textContent?.includes(t), text);

async function typeSong(page, { title, collection, lyrics }) {
  await page.click('#new-song');
  await page.waitForSelector('#song-editor');
  await page.fill('#song-editor input[name="title"]', title);
  if (collection) await page.fill('#song-editor input[name="collection"]', collection);
  await page.fill('#song-editor textarea[name="lyrics"]', lyrics);
}

before(async () => {
  program = await startProgram({ empty: true });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  watchErrors(context, errors);
  library = await context.newPage();
  library.on('dialog', (dialog) => dialog.accept());
  await library.goto(`${program.url}/library`);
  await library.waitForSelector('.library-shell');
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('a collection and three songs made in the editor, one labelled from the suggestions', async () => {
  await library.click('#tab-manage');
  await library.fill('#new-collection', 'Pujian Pagi');
  await library.click('.name-list[data-kind="collection"] button[type="submit"]');
  await toast(library, 'Koleksi Pujian Pagi berhasil dibuat');
  await library.waitForSelector('.name-list[data-kind="collection"] li[data-name="Pujian Pagi"]');
  await library.click('.tabs button:first-child');

  await typeSong(library, { title: 'Kasih Setia', collection: 'Pujian Pagi', lyrics: 'Verse 1\nKasih setiaMu\n\nReff\nBesar setiaMu' });
  // The preview splits as the server does: two slides with their labels.
  assert.deepEqual(await library.$$eval('#editor-slides .slide-label', (n) => n.map((x) => x.textContent)), ['Verse 1', 'Reff']);
  await library.click('#save-song');
  await toast(library, 'Lagu berhasil ditambahkan');

  await typeSong(library, {
    title: 'Tanpa Penanda',
    collection: 'Pujian Pagi',
    lyrics: 'Bait pertama di sini\nbaris dua\n\nHaleluya puji Tuhan\nHaleluya\n\nBait kedua di sini\nbaris dua\n\nHaleluya puji Tuhan\nHaleluya',
  });
  await library.waitForSelector('#label-suggestions');
  assert.deepEqual(await library.$$eval('#label-suggestions .slide-label', (n) => n.map((x) => x.textContent)), ['Verse 1', 'Chorus', 'Verse 2', 'Chorus']);
  await library.click('#accept-all-labels');
  assert.deepEqual(await library.$$eval('#editor-slides .slide-label', (n) => n.map((x) => x.textContent)), ['Verse 1', 'Chorus', 'Verse 2', 'Chorus']);
  await library.click('#save-song');
  await toast(library, 'Lagu berhasil ditambahkan');

  await typeSong(library, { title: 'Lagu Ketiga', lyrics: 'satu\n\ndua' });
  await library.fill('#style-font-size', '90');
  await library.click('#save-song');
  await toast(library, 'Lagu berhasil ditambahkan');
  await library.waitForFunction(() => document.querySelectorAll('.library-row').length === 3);

  // What the server stored is what the editor showed.
  const stored = await library.evaluate(async () => (await fetch('/song/search?q=Tanpa')).json());
  assert.match(stored.items[0].lyrics, /^Verse 1\nBait pertama/);
  const third = await library.evaluate(async () => (await fetch('/song/search?q=Ketiga')).json());
  assert.equal(third.items[0].text_style.font_size, 90);
});

test('a JSON song file is imported with its result shown', async () => {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vesperon-import-'));
  const file = path.join(folder, 'lagu.json');
  writeFileSync(file, JSON.stringify([{ title: 'Lagu Impor', lyrics: 'Verse\nDari berkas' }]));
  await library.click('#tab-manage');
  await library.setInputFiles('#import-file', file);
  await library.click('#import-submit');
  await library.waitForFunction(() => document.getElementById('import-result')?.textContent === '1 lagu berhasil diimpor ke koleksi Default');
  await library.click('.tabs button:first-child');
  await library.waitForFunction(() => document.querySelectorAll('.library-row').length === 4);
});

test('an order of songs and a text item, reordered by dragging and by keyboard', async () => {
  await library.fill('#new-order-name', 'Ibadah Minggu');
  await library.click('#create-order');
  await toast(library, 'Jadwal berhasil dibuat');
  for (const title of ['Kasih Setia', 'Tanpa Penanda', 'Lagu Ketiga', 'Lagu Impor']) {
    await library.fill('#song-search', title);
    await library.waitForFunction((t) => document.querySelector('.library-row .song-title')?.textContent === t, title);
    await library.click('.library-row .add-to-order');
    await toast(library, 'Lagu berhasil ditambahkan ke playlist');
  }
  await library.fill('#song-search', '');
  await library.fill('#text-item', 'Pengumuman\nPersembahan kasih');
  await library.click('#add-text');
  await library.waitForFunction(() => document.querySelectorAll('#order-items .order-item').length === 5);
  assert.deepEqual(await orderTitles(library), ['Kasih Setia', 'Tanpa Penanda', 'Lagu Ketiga', 'Lagu Impor', 'Pengumuman']);

  // The text item dragged to the second place.
  await library.dragAndDrop('#order-items .order-item:nth-child(5)', '#order-items .order-item:nth-child(2)');
  await library.waitForFunction(() => document.querySelector('#order-items .order-item:nth-child(2) .order-title')?.textContent === 'Pengumuman');
  // Alt+↓ on the fourth moves it down one.
  await library.focus('#order-items .order-item:nth-child(4)');
  await library.keyboard.press('Alt+ArrowDown');
  await library.waitForFunction(() => document.querySelector('#order-items .order-item:nth-child(5) .order-title')?.textContent === 'Lagu Ketiga');
  assert.deepEqual(await orderTitles(library), ['Kasih Setia', 'Pengumuman', 'Tanpa Penanda', 'Lagu Impor', 'Lagu Ketiga']);
});

test('a second Library page follows the changes without a reload', async () => {
  const other = await context.newPage();
  await other.goto(`${program.url}/library`);
  await other.waitForSelector('.library-row');
  await library.fill('#song-search', 'Lagu Impor');
  await library.waitForFunction(() => document.querySelector('.library-row .song-title')?.textContent === 'Lagu Impor');
  await library.click('.library-row .star');
  await toast(library, 'Ditambahkan ke favorit');
  await library.fill('#song-search', '');
  await other.check('#favorites-only');
  await other.waitForFunction(() => [...document.querySelectorAll('.library-row .song-title')].map((n) => n.textContent).join() === 'Lagu Impor', null, { timeout: 8000 });
  await other.close();
});

test('the Studio opens the order and plays the second item live', async () => {
  const studio = await context.newPage();
  const href = await library.getAttribute('#open-in-studio', 'href');
  await studio.goto(`${program.url}${href}`);
  const values = await island(studio);
  assert.deepEqual(values.schedule_items.map((item) => item.title), ['Kasih Setia', 'Pengumuman', 'Tanpa Penanda', 'Lagu Impor', 'Lagu Ketiga']);
  const token = values.output_token;
  const projector = await context.newPage();
  await projector.goto(`${program.url}/output/projector?token=${encodeURIComponent(token)}`);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  await studio.click('.order-row >> nth=1');
  await studio.click('.slide-card[data-index="0"]');
  await expectShown(projector, 'Pengumuman\nPersembahan kasih');
  await projector.close();
  await studio.close();
});

test('a scheduled song deleted from the Library comes back from the order', async () => {
  await library.fill('#song-search', 'Lagu Ketiga');
  await library.waitForFunction(() => document.querySelector('.library-row .song-title')?.textContent === 'Lagu Ketiga');
  await library.check('.library-row input[type="checkbox"]');
  await library.click('#delete-selected');
  await toast(library, '1 lagu berhasil dihapus');
  await library.waitForSelector('#order-items .order-item.is-missing');
  await library.click('#check-missing');
  await library.waitForSelector('#missing-report');
  await library.click('#restore-all');
  await toast(library, '1 lagu dimasukkan kembali ke Library');
  await library.waitForFunction(() => !document.querySelector('#order-items .order-item.is-missing'));
  await library.fill('#song-search', '');
  await library.waitForFunction(() => document.querySelectorAll('.library-row').length === 4);
  assert.deepEqual(errors, []);
});

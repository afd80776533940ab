// Preparing a service from an empty Library, in Chromium against the real program: a collection, three
// songs typed in the editor (one pasted without markers, taking the suggested labels), a JSON import, an
// order of songs, a text item and a deck reordered by dragging, the Studio playing it with a typo fixed
// through the quick block edit while live, and a scheduled song
// deleted and restored from the order. A second Library page sees every change without a reload.
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { expectShown, island, launchBrowser, openOutput, startProgram, watchErrors } from './harness.mjs';

let program;
let browser;
let context;
let library;
const errors = [];

// A one-page PDF, with its cross-reference table counted from the objects.
function onePagePdf() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 180] /Contents 4 0 R >>',
    '<< /Length 44 >>\nstream\n0.2 0.4 0.8 rg 20 20 280 140 re f\nendstream',
  ];
  let text = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = text.length;
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) text += `${String(at).padStart(10, '0')} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return text;
}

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

  // A deck imported into the Library goes into the order from the presentation picker.
  const imported = await library.evaluate(async (pdf) => {
    const form = new FormData();
    form.append('presentation_file', new Blob([pdf], { type: 'application/pdf' }), 'warta.pdf');
    form.append('title', 'Warta Jemaat');
    const response = await fetch('/library/presentations/import', { method: 'POST', body: form, headers: { 'X-Requested-With': 'XMLHttpRequest' } });
    return { status: response.status, body: await response.json() };
  }, onePagePdf());
  assert.equal(imported.status, 200, JSON.stringify(imported.body));
  await library.click('#add-presentation');
  await library.click('#presentation-picker button:has-text("Warta Jemaat")');
  await toast(library, 'Presentasi dimasukkan ke jadwal.');
  await library.waitForFunction(() => document.querySelectorAll('#order-items .order-item').length === 6);
  assert.equal(await library.getAttribute('#order-items .order-item:nth-child(6)', 'data-type'), 'presentation');

  // The text item dragged to the second place.
  await library.dragAndDrop('#order-items .order-item:nth-child(5)', '#order-items .order-item:nth-child(2)');
  await library.waitForFunction(() => document.querySelector('#order-items .order-item:nth-child(2) .order-title')?.textContent === 'Pengumuman');
  // Alt+↓ on the fourth moves it down one.
  await library.focus('#order-items .order-item:nth-child(4)');
  await library.keyboard.press('Alt+ArrowDown');
  await library.waitForFunction(() => document.querySelector('#order-items .order-item:nth-child(5) .order-title')?.textContent === 'Lagu Ketiga');
  assert.deepEqual(await orderTitles(library), ['Kasih Setia', 'Pengumuman', 'Tanpa Penanda', 'Lagu Impor', 'Lagu Ketiga', 'Warta Jemaat']);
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
  assert.deepEqual(values.schedule_items.map((item) => item.title), ['Kasih Setia', 'Pengumuman', 'Tanpa Penanda', 'Lagu Impor', 'Lagu Ketiga', 'Warta Jemaat']);
  assert.equal(values.schedule_items[5].type, 'presentation');
  const token = values.output_token;
  const projector = await openOutput(context, program, token);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  await studio.click('.order-row >> nth=1');
  await studio.click('.slide-card[data-index="0"]');
  await expectShown(projector, 'Pengumuman\nPersembahan kasih');

  // A typo fixed through the quick block edit while the song is live: the projector shows the fix.
  await studio.click('.order-row >> nth=0');
  await studio.click('.slide-card[data-index="1"]');
  await expectShown(projector, 'Besar setiaMu');
  await studio.click('#quick-edit-button');
  assert.equal(await studio.inputValue('#quick-edit textarea'), 'Reff\nBesar setiaMu');
  await studio.fill('#quick-edit textarea', 'Reff\nBesar setia-Mu, ya Tuhan');
  await studio.click('#quick-edit-save');
  await expectShown(projector, 'Besar setia-Mu, ya Tuhan');
  assert.equal(await studio.textContent('.slide-card[data-index="1"] .slide-label'), 'Reff');
  const stored = await studio.evaluate(async () => (await fetch('/song/search?q=Kasih')).json());
  assert.equal(stored.items[0].lyrics, 'Verse 1\nKasih setiaMu\n\nReff\nBesar setia-Mu, ya Tuhan');

  // Saved in the Library page's editor, the Studio and the projector follow without a reload.
  await library.bringToFront();
  await library.fill('#song-search', 'Kasih Setia');
  await library.waitForFunction(() => document.querySelector('.library-row .song-title')?.textContent === 'Kasih Setia');
  await library.click('.library-row button.small:not(.add-to-order)');
  await library.waitForSelector('#song-editor');
  await library.fill('#song-editor textarea[name="lyrics"]', 'Verse 1\nKasih setiaMu\n\nReff\nBesar setia-Mu selamanya');
  await library.click('#save-song');
  await toast(library, 'Lagu berhasil diedit');
  await library.fill('#song-search', '');
  await expectShown(projector, 'Besar setia-Mu selamanya', undefined, 12000);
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

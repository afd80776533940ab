// The Studio's library and worship order with a large Library: more than 10,000 songs, every one of
// them loaded from the song list, searched and filtered in the page, a list that renders only what is
// in view, a song far down the list sent live and taken over again after a reload, and a missing song
// that still plays.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { expectShown, island, launchBrowser, openOutput, shownText, songsLoaded, startProgram, watchErrors } from './harness.mjs';

const EXTRA = 10100; // with the three named songs, 10,103: beyond the 10,000 the page once held
let program;
let browser;
let studio;
const errors = [];

const rowTitles = () => studio.$$eval('.song-list .song-row .song-title', (rows) => rows.map((row) => row.textContent));

before(async () => {
  program = await startProgram({ extraSongs: EXTRA });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1366, height: 800 } });
  watchErrors(context, errors);
  studio = await context.newPage();
  await studio.goto(`${program.url}/studio`);
  const { playlists } = await island(studio);
  await studio.goto(`${program.url}/studio?playlist_id=${playlists[0].id}`);
  await songsLoaded(studio);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('the song list renders only the rows in view, also when scrolled to the end', async () => {
  const total = EXTRA + 3;
  assert.match(await studio.textContent('.library-panel h2'), new RegExp(`${total}`));
  const rows = await studio.$$eval('.song-list .song-row', (nodes) => nodes.length);
  assert.ok(rows > 3 && rows < 80, `rendered ${rows} rows`);
  await studio.$eval('.song-list', (list) => (list.scrollTop = list.scrollHeight));
  await studio.waitForFunction(() => [...document.querySelectorAll('.song-row .song-title')].some((row) => row.textContent === 'Lagu Latihan 9996'));
  assert.ok((await studio.$$eval('.song-list .song-row', (nodes) => nodes.length)) < 80);
});

test('search matches title, lyrics, collection, category and note, ignoring case and accents; filters narrow it', async () => {
  const cases = [
    // typed, collection filter, category filter, titles expected (in order)
    { query: 'kasih setia', titles: ['Kasih Setia'] },
    { query: 'BETAPA manisnya', titles: ['Anugerah Ajaib'] }, // lyrics only
    { query: 'reff 9996', titles: ['Lagu Latihan 9996'] }, // lyrics of a generated song
    { query: 'nkb', titles: ['Anugerah Ajaib'] }, // collection
    { query: 'penyembáhan', titles: ['Anugerah Ajaib'] }, // category, with an accent typed
    { query: '', collection: 'KJ', titles: ['Kasih Setia', 'Lagu Panjang'] },
    { query: '', category: 'Penyembahan', titles: ['Anugerah Ajaib'] },
    { query: 'setia', collection: 'NKB', titles: [] },
    { query: 'tidak ada lagu seperti ini', titles: [] },
  ];
  for (const c of cases) {
    await studio.selectOption('#collection-filter', c.collection ?? '');
    await studio.selectOption('#category-filter', c.category ?? '');
    await studio.fill('#song-search', c.query);
    await studio.waitForFunction(
      (expected) => {
        const titles = [...document.querySelectorAll('.song-row .song-title')].map((row) => row.textContent);
        return JSON.stringify(titles) === JSON.stringify(expected);
      },
      c.titles,
      { timeout: 3000 },
    ).catch(async () => assert.deepEqual(await rowTitles(), c.titles, JSON.stringify(c)));
  }
  await studio.fill('#song-search', '');
  await studio.selectOption('#collection-filter', '');
  await studio.selectOption('#category-filter', '');
});

test('a library song previews as slide cards with section labels and goes live with one click', async () => {
  await studio.fill('#song-search', 'kasih setia');
  await studio.click('.song-row:has-text("Kasih Setia")');
  const labels = await studio.$$eval('.slide-card .slide-label', (nodes) => nodes.map((node) => node.textContent));
  assert.deepEqual(labels, ['Verse 1', 'Reff', 'Verse 2']);
  await studio.click('.slide-card[data-index="1"]');
  await expectShown(studio, 'Besar setiaMu\nBesar setiaMu', '.live-preview .live-layer[data-current] .live-text');
  await studio.fill('#song-search', '');
});

test('a song beyond the first 10,000 is found, sent live to the projector, and still on air after a reload', async () => {
  // Listed by title, "Lagu Latihan 9999" is the 10,102nd song of 10,103.
  const { output_token: token } = await island(studio);
  const projector = await openOutput(studio.context(), program, token);
  await studio.fill('#song-search', 'baris reff 9999');
  await studio.waitForFunction(() => [...document.querySelectorAll('.song-row .song-title')].map((row) => row.textContent).join('|') === 'Lagu Latihan 9999');
  await studio.dblclick('.song-row:has-text("Lagu Latihan 9999")');
  await expectShown(projector, 'Baris pertama 9999\nBaris kedua 9999');
  assert.deepEqual(await studio.$$eval('.slide-card .slide-label', (nodes) => nodes.map((node) => node.textContent)), ['Verse', 'Reff']);

  // The reloaded Studio gets the picture back from the relay before its song list is here (held back
  // below): it waits for the song, so the next slide is the song's own and not the order's first item.
  const holdBack = async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await route.continue();
  };
  await studio.route('**/song/list', holdBack);
  await studio.reload();
  await songsLoaded(studio);
  await studio.unroute('**/song/list', holdBack);
  await studio.waitForFunction(() => /Lagu Latihan 9999/.test(document.getElementById('live-current')?.textContent ?? ''));
  await studio.click('#next-button');
  await expectShown(projector, 'Baris reff 9999');
  assert.equal(await shownText(projector), 'Baris reff 9999');
  await projector.close();
});

test('a song missing from the Library is marked in the order and still plays from its snapshot', async () => {
  const row = studio.locator('.order-row[data-key="detail:4"]');
  assert.equal(await row.locator('.missing').count(), 1);
  assert.equal(await studio.locator('.order-row .missing').count(), 1);
  await row.click();
  await studio.click('.slide-card[data-index="0"]');
  await studio.waitForFunction(() => document.querySelector('.live-preview .live-layer[data-current] .live-text')?.textContent === 'Masih ada di jadwal');
  assert.match(await studio.textContent('#live-current'), /Lagu Hilang/);
});

test('"/dashboard" is the same Studio', async () => {
  const page = await studio.context().newPage();
  await page.goto(`${program.url}/dashboard`);
  await page.waitForSelector('.studio-shell .song-row');
  await page.close();
});

test('no console errors on the large Studio', () => {
  assert.deepEqual(errors, []);
});

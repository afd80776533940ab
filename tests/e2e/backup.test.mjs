// Backups as an operator makes and brings them back from the settings page: the size of each group is
// shown first; a backup without videos is made with its progress and downloaded; the archive is listed
// with its date and size and analysed against its own Library (everything unchanged); then a second
// program with an empty Library analyses the downloaded file (the songs are new), merges it after a
// confirmation that names the safety archive, and its Studio lists the songs; replacing that Library by
// the merge's safety archive brings the empty Library back and asks for a restart.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { inflateRawSync } from 'node:zlib';
import { after, before, test } from 'node:test';
import { island, openBrowser, songsLoaded, startProgram, write } from './harness.mjs';

let source;
let target;
let browser;
let operator;
let downloaded;
const errors = [];

before(async () => {
  source = await startProgram({
    prepare: (library) => {
      write(path.join(library, 'media', 'images', 'langit.png'), 'not really a picture, but an image file');
      write(path.join(library, 'media', 'videos', 'intro.mp4'), 'v'.repeat(4096));
    },
  });
  target = await startProgram({ empty: true });
  ({ browser, operator } = await openBrowser(errors, { operator: { viewport: { width: 1366, height: 1000 }, acceptDownloads: true }, outputs: false }));
});

after(async () => {
  await browser?.close();
  await source?.stop();
  await target?.stop();
  if (downloaded) rmSync(downloaded, { force: true });
});

async function openSettings(program) {
  const page = await operator.newPage();
  await page.goto(`${program.url}/setting/`);
  await page.waitForSelector('#setting-backup');
  return page;
}

/** The manifest of an archive: its first member, deflated. */
function manifestOf(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.readUInt32LE(0), 0x04034b50, 'a ZIP file');
  const method = bytes.readUInt16LE(8);
  const packed = bytes.readUInt32LE(18);
  const nameLength = bytes.readUInt16LE(26);
  const extraLength = bytes.readUInt16LE(28);
  const name = bytes.subarray(30, 30 + nameLength).toString('utf8');
  assert.equal(name, 'manifest.json');
  assert.equal(method, 8, 'the manifest is deflated');
  const start = 30 + nameLength + extraLength;
  return JSON.parse(inflateRawSync(bytes.subarray(start, start + packed)).toString('utf8'));
}

test('a backup without videos is made with progress, listed with its date and size, and downloaded', async () => {
  const settings = await openSettings(source);
  await settings.waitForSelector('#backup-estimate');
  assert.equal(await settings.textContent('#estimate-videos'), '4 KB', 'the video group is measured before anything is made');
  assert.equal(await settings.isChecked('#backup-include-images'), true);
  assert.equal(await settings.isChecked('#backup-include-videos'), false);

  const [job] = await Promise.all([
    settings.waitForResponse((r) => r.url().endsWith('/setting/backup/jobs/create')),
    settings.click('#backup-create-button'),
  ]);
  assert.equal(job.status(), 202);
  assert.deepEqual(JSON.parse(job.request().postData()), { include_images: true, include_videos: false });
  await settings.waitForSelector('#backup-created', { timeout: 60000 });
  const name = await settings.textContent('#backup-created-name');
  assert.match(name, /^Vesperon-Backup-\d{8}-\d{6}(_\d+)?\.vpak$/);
  assert.equal(await settings.locator('#backup-create-progress').count(), 0, 'the progress bar is gone when done');

  const row = settings.locator(`#backup-archives tr[data-name="${name}"]`);
  await row.waitFor();
  const cells = await row.locator('td').allTextContents();
  assert.match(cells[1], /\d{4}/, 'a date');
  assert.match(cells[2], /\d+(\.\d)? (B|KB|MB)$/, 'a size');

  const [download] = await Promise.all([settings.waitForEvent('download'), settings.click('#backup-download')]);
  assert.equal(download.suggestedFilename(), name);
  downloaded = path.join(os.tmpdir(), `e2e-${process.pid}-${name}`);
  await download.saveAs(downloaded);
  const manifest = manifestOf(downloaded);
  const paths = manifest.files.map((f) => f.path);
  assert.deepEqual(manifest.includes, { application: true, images: true, videos: false });
  assert.ok(paths.includes('library/vesperon.db'));
  assert.ok(paths.includes('library/songs/album.json'));
  assert.ok(paths.includes('library/media/images/langit.png'));
  assert.ok(!paths.some((p) => p.includes('/videos/') || p.endsWith('.mp4')), 'no video is carried');
  await settings.close();
});

test('the listed archive analysed against its own Library counts everything unchanged', async () => {
  assert.ok(downloaded, 'the backup of the first test exists');
  const settings = await openSettings(source);
  const name = path.basename(downloaded).replace(/^e2e-\d+-/, '');
  await settings.locator(`#backup-archives tr[data-name="${name}"] .backup-archive-analyze`).click();
  await settings.waitForSelector('#backup-analysis', { timeout: 60000 });
  assert.equal(await settings.textContent('#analysis-new-total'), '0');
  assert.equal(await settings.textContent('#analysis-conflict-total'), '0');
  assert.ok(Number(await settings.textContent('#analysis-unchanged')) >= 4, 'three songs and the files');
  await settings.close();
});

test('a second, empty Library analyses the downloaded archive and merges it after the confirmation', async () => {
  assert.ok(downloaded, 'the backup of the first test exists');
  const settings = await openSettings(target);
  await settings.waitForSelector('#backup-archives-empty');
  await settings.setInputFiles('#backup-file', downloaded);
  await settings.click('#backup-analyze-file');
  await settings.waitForSelector('#backup-analysis', { timeout: 60000 });
  const songs = settings.locator('#backup-analysis-table tr[data-category="songs"]');
  assert.equal(await songs.locator('.analysis-new').textContent(), '3', 'every song is new here');
  assert.equal(await settings.textContent('#analysis-conflict-total'), '0');

  await settings.click('#backup-merge');
  await settings.waitForSelector('#backup-confirm');
  assert.match(await settings.textContent('#backup-confirm-safety'), /^Before-Import-\d{8}-\d{6}\.vpak$/);
  await settings.click('#backup-confirm-go');
  await settings.waitForSelector('#backup-result', { timeout: 120000 });
  assert.match(await settings.textContent('#backup-result-message'), /^\d+ data baru berhasil diimpor\. \d+ data yang sudah ada dilewati\.$/);
  assert.match(await settings.textContent('#backup-result-safety'), /^Before-Import-\d{8}-\d{6}(_\d+)?\.vpak$/);
  assert.equal(await settings.locator('#backup-restart').count(), 0, 'a merge needs no restart');

  const studio = await operator.newPage();
  await studio.goto(`${target.url}/studio`);
  await songsLoaded(studio);
  const titles = (await studio.$$eval('.song-row .song-title', (rows) => rows.map((row) => row.textContent))).sort();
  assert.deepEqual(titles, ['Anugerah Ajaib', 'Kasih Setia', 'Lagu Panjang']);
  // The safety archive is listed beside nothing else: this Library made no backup of its own.
  await settings.reload();
  await settings.waitForSelector('#backup-archives');
  const listed = await settings.locator('#backup-archives .backup-name').allTextContents();
  assert.equal(listed.length, 1);
  assert.match(listed[0], /^Before-Import-/);
  await studio.close();
  await settings.close();
  assert.deepEqual(errors, []);
});

test('replacing the Library by a listed archive asks for a restart, and the program works on the restored one', async () => {
  const settings = await openSettings(target);
  const safety = settings.locator('#backup-archives tr', { hasText: 'Before-Import-' });
  await safety.locator('.backup-archive-analyze').click();
  await settings.waitForSelector('#backup-analysis', { timeout: 60000 });
  await settings.click('#backup-replace');
  assert.match(await settings.textContent('#backup-confirm-safety'), /^Before-Restore-\d{8}-\d{6}\.vpak$/);
  await settings.click('#backup-confirm-cancel');
  assert.equal(await settings.locator('#backup-confirm').count(), 0, 'cancelled: nothing started');
  assert.equal(await settings.locator('#backup-restore-progress').count(), 0);
  await settings.click('#backup-replace');
  await settings.click('#backup-confirm-go');
  await settings.waitForSelector('#backup-restart', { timeout: 120000 });
  assert.equal(await settings.textContent('#backup-result-message'), 'Backup berhasil dipulihkan. Mulai ulang Vesperon untuk menyelesaikan proses.');
  assert.equal(await settings.textContent('#backup-restart'), 'Mulai ulang Vesperon sekarang untuk menyelesaikan pemulihan.');
  const studio = await operator.newPage();
  await studio.goto(`${target.url}/studio`);
  // The Library as it was before the merge: no song in the page nor in the song list.
  assert.equal((await island(studio)).song_count, 0, 'the Library as it was before the merge');
  await studio.waitForSelector('#songs-loading', { state: 'detached', timeout: 30000 });
  assert.equal(await studio.locator('.song-row').count(), 0);
  await studio.close();
  await settings.close();
  // A progress poll that lands in the swap itself is refused by the Library gate and polled again;
  // the browser logs that refusal, nothing else may appear.
  const refusedPoll = /\/setting\/backup\/jobs\/.*status of 503|status of 503.*\/setting\/backup\/jobs\//;
  assert.deepEqual(errors.filter((e) => !refusedPoll.test(e)), []);
});

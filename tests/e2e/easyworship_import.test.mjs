// The EasyWorship import dialog of the Library page, in Chromium against the real program: a 2009
// Songs.DB + Songs.MB pair chosen as files, its preview (songs and songs with lyrics), the import into a
// chosen collection with the reader's first warning, and a pair of 5,000 songs whose import shows its
// progress and ends with every song added.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram, watchErrors } from './harness.mjs';

let program;
let browser;
let page;
let scratch;
const errors = [];

// A 2009 pair as the reader expects it: a Paradox table (Title 50, Author 50, Copyright 100, Words memo
// with a 10-byte leader) and a memo file of single-memo blocks. Every `missingEvery`th song has no memo.
function writePair(folder, count, missingEvery) {
  const fields = [['Title', 1, 50], ['Author', 1, 50], ['Copyright', 1, 100], ['Words', 12, 20]];
  const recordLength = fields.reduce((sum, [, , length]) => sum + length, 0);
  const headerSize = 512;
  const blockSize = 4096;
  const perBlock = Math.floor((blockSize - 6) / recordLength);
  const blocks = Math.ceil(count / perBlock);
  const db = Buffer.alloc(headerSize + blocks * blockSize);
  db.writeUInt16LE(recordLength, 0);
  db.writeUInt16LE(headerSize, 2);
  db[5] = blockSize / 1024;
  db.writeUInt32LE(count, 6);
  db.writeUInt16LE(blocks, 12);
  db[33] = fields.length;
  let at = 120;
  for (const [, type, length] of fields) {
    db[at++] = type;
    db[at++] = length;
  }
  for (const [name] of fields) at += db.write(`${name}\0`, at, 'latin1');
  const memos = [Buffer.alloc(256)];
  let memoSize = 256;
  for (let i = 0; i < count; i++) {
    const block = Math.floor(i / perBlock);
    const slot = i % perBlock;
    const start = headerSize + block * blockSize;
    db.writeUInt16LE((Math.min(perBlock, count - block * perBlock) - 1) * recordLength, start + 4);
    const record = start + 6 + slot * recordLength;
    const title = `Lagu Pujian ${String(i).padStart(4, '0')}`;
    db.write(title, record, 'latin1');
    if ((i + 1) % missingEvery === 0) continue;
    const rtf = `{\\rtf1\\ansi{\\fonttbl{\\f0 Tahoma;}}\\pard ${title}\\par Nyanyikan kasih Tuhan nomor ${i}\\par }`;
    const memo = Buffer.alloc(Math.ceil((9 + rtf.length) / 256) * 256);
    memo[0] = 2;
    memo.writeUInt16LE(1, 1);
    memo.writeUInt32LE(rtf.length, 3);
    memo.write(rtf, 9, 'latin1');
    const words = record + 200;
    db.writeUInt32LE(memoSize | 0xff, words + 10);
    db.writeUInt32LE(rtf.length, words + 14);
    memos.push(memo);
    memoSize += memo.length;
  }
  writeFileSync(path.join(folder, 'Songs.DB'), db);
  writeFileSync(path.join(folder, 'Songs.MB'), Buffer.concat(memos));
  return [path.join(folder, 'Songs.DB'), path.join(folder, 'Songs.MB')];
}

before(async () => {
  scratch = mkdtempSync(path.join(os.tmpdir(), 'vesperon-e2e-ew-'));
  program = await startProgram({ empty: true });
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  watchErrors(context, errors);
  page = await context.newPage();
  await page.goto(`${program.url}/library`);
  await page.waitForSelector('.library-shell');
  await page.click('#tab-manage');
});

after(async () => {
  await browser?.close();
  await program?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('a 2009 pair is previewed, then imported into the chosen collection with the first warning', async () => {
  const folder = mkdtempSync(path.join(scratch, 'small-'));
  await page.click('#ew-open');
  await page.setInputFiles('#ew-files', writePair(folder, 3, 3));
  await page.click('#ew-preview');
  await page.waitForSelector('#ew-preview-result');
  assert.equal(await page.textContent('#ew-total'), '3');
  assert.equal(await page.textContent('#ew-with-lyrics'), '2');
  await page.fill('#ew-collection', 'Dari EW');
  await page.click('#ew-import');
  await page.waitForSelector('#ew-result');
  assert.match(await page.textContent('#ew-result'), /3 lagu berhasil diimpor ke koleksi Dari EW/);
  assert.equal(await page.textContent('#ew-warning'), '1 lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB.');
  await page.click('#ew-import');
  await page.waitForFunction(() => document.querySelector('#ew-result')?.textContent?.includes('Tidak ada lagu baru yang diimpor (3 dilewati)'));
  await page.click('#ew-close');
  assert.deepEqual(errors, []);
});

test('importing 5,000 songs shows its progress and ends with every song added', async () => {
  const folder = mkdtempSync(path.join(scratch, 'large-'));
  await page.click('#ew-open');
  await page.setInputFiles('#ew-files', writePair(folder, 5000, 10));
  await page.fill('#ew-collection', 'Besar');
  await page.click('#ew-import');
  await page.waitForSelector('.ew-progress progress');
  await page.waitForSelector('#ew-result', { timeout: 120000 });
  assert.match(await page.textContent('#ew-result'), /5000 lagu berhasil diimpor ke koleksi Besar/);
  assert.equal(await page.textContent('#ew-warning'), '500 lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB.');
  assert.equal(await page.$('.ew-progress'), null);
  assert.deepEqual(errors, []);
});

// A slide deck from the operator's file to the projector, in Chromium against the real program: the
// Studio imports a PDF, shows its slide cards, sends slide 2 live, and the projector draws exactly
// that slide image, letter-boxed on black in its own aspect ratio.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { island, openOutput, openSundayStudio, startProgram } from './harness.mjs';

// A PDF written by hand: every page a list of filled rectangles [r, g, b, x, y, width, height] in
// points, colours 0..1. Enough for MuPDF, and every pixel of the rendering is known.
function writePdf(file, pages) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', ''];
  const kids = [];
  for (const page of pages) {
    const content = page.fills.map(([r, g, b, x, y, w, h]) => `${r} ${g} ${b} rg ${x} ${y} ${w} ${h} re f`).join('\n');
    const pageNumber = objects.length + 1;
    kids.push(`${pageNumber} 0 R`);
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${page.width} ${page.height}] /Contents ${pageNumber + 1} 0 R /Resources << >> >>`);
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages.length} >>`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(file, out, 'latin1');
}

const GREEN = [0.1, 0.6, 0.2];
const BLUE = [0.15, 0.25, 0.8];

let program;
let browser;
let studio;
let outputs;
let token;
let folder;
const errors = [];

before(async () => {
  folder = mkdtempSync(path.join(os.tmpdir(), 'vesperon-deck-'));
  // Slide 1 and 3 are 16:9; slide 2 is 4:3, left half green, right half blue.
  writePdf(path.join(folder, 'Warta Jemaat.pdf'), [
    { width: 960, height: 540, fills: [[0.8, 0.1, 0.1, 0, 0, 960, 540]] },
    { width: 720, height: 540, fills: [[...GREEN, 0, 0, 360, 540], [...BLUE, 360, 0, 360, 540]] },
    { width: 960, height: 540, fills: [[0.9, 0.7, 0.1, 0, 0, 960, 540]] },
  ]);
  program = await startProgram();
  ({ browser, outputs, studio, token } = await openSundayStudio(program, errors));
});

after(async () => {
  await browser?.close();
  await program?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

/** RGB of a few points of a PNG (given as bytes) read through a canvas of the Studio page. */
function pixelsOf(page, base64, points) {
  return page.evaluate(
    async ({ data, wanted }) => {
      const blob = await (await fetch(`data:image/png;base64,${data}`)).blob();
      const bitmap = await createImageBitmap(blob);
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      return {
        width: bitmap.width,
        height: bitmap.height,
        colours: wanted.map(([fx, fy]) => Array.from(context.getImageData(Math.floor(fx * bitmap.width), Math.floor(fy * bitmap.height), 1, 1).data.slice(0, 3))),
      };
    },
    { data: base64, wanted: points },
  );
}

function assertClose(actual, expected, message) {
  const far = actual.some((value, i) => Math.abs(value - expected[i]) > 6);
  assert.ok(!far, `${message}: ${actual} is not ${expected}`);
}

test('a PDF imported in the Studio shows its slide cards, and slide 2 goes live on the projector', async () => {
  await studio.click('.library-tabs button[data-section="presentations"]');
  await studio.waitForSelector('#presentation-file');
  await studio.setInputFiles('#presentation-file', path.join(folder, 'Warta Jemaat.pdf'));
  await studio.click('#presentation-import');

  // The new deck is listed with its first thumbnail, and its slides fill the preview.
  const row = await studio.waitForSelector('.deck-row .deck-title:text("Warta Jemaat")', { timeout: 30000 });
  assert.ok(row);
  assert.equal(await studio.textContent('.deck-row .deck-meta'), '3 slide · PDF');
  await studio.waitForFunction(() => document.querySelectorAll('.studio-preview .slide-card img').length === 3);
  await studio.waitForFunction(() => [...document.querySelectorAll('.deck-thumb, .studio-preview .slide-card img')].every((img) => img.complete && img.naturalWidth > 0));
  const labels = await studio.$$eval('.studio-preview .slide-card .slide-label', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(labels, ['Slide 1', 'Slide 2', 'Slide 3']);
  const deck = (await (await studio.request.get(`${program.url}/library/presentations`)).json()).presentations[0];
  assert.equal(deck.title, 'Warta Jemaat');

  const projector = await openOutput(outputs, program, token);
  await studio.click('.studio-preview .slide-card[data-index="1"]');
  await projector.waitForFunction(
    () => {
      const layer = document.querySelector('.live-layer[data-current]') ?? document.querySelector('.live-layer.shown');
      const img = layer?.querySelector('img.live-slide-image');
      return Boolean(img && img.complete && img.naturalWidth > 0 && img.src.includes('slide-0002.png') && getComputedStyle(layer).opacity === '1');
    },
    null,
    { timeout: 10000 },
  );
  assert.equal(await studio.textContent('#live-current'), 'Warta Jemaat · Slide 2 (2/3)');

  // The 4:3 slide in a 16:9 window: 720 of 960 pixels wide, centred, black bars of 120 on each side.
  const shot = (await projector.screenshot()).toString('base64');
  const screen = await pixelsOf(studio, shot, [[0.05, 0.5], [0.95, 0.5], [0.125 + 0.75 * 0.25, 0.5], [0.125 + 0.75 * 0.75, 0.5], [0.125 + 0.75 * 0.25, 0.1]]);
  assert.equal(screen.width, 960);
  const slide = await (await studio.request.get(`${program.url}${deck.slides[1].image_url}`)).body();
  const source = await pixelsOf(studio, slide.toString('base64'), [[0.25, 0.5], [0.75, 0.5], [0.25, 0.1]]);
  assert.deepEqual([source.width, source.height], [1440, 1080]);
  assertClose(screen.colours[0], [0, 0, 0], 'left bar');
  assertClose(screen.colours[1], [0, 0, 0], 'right bar');
  assertClose(screen.colours[2], source.colours[0], 'left half of the slide');
  assertClose(screen.colours[3], source.colours[1], 'right half of the slide');
  assertClose(screen.colours[4], source.colours[2], 'top of the slide');
  assertClose(source.colours[0], GREEN.map((c) => Math.round(c * 255)), 'the rendered slide is the PDF page');
  await projector.close();
  assert.deepEqual(errors, []);
});

test('a slow upload shows its progress until the deck arrives', async () => {
  // About 300 KB of page content sent at 64 KB/s: the upload alone takes seconds.
  const dots = Array.from({ length: 10000 }, (_, i) => [0.5, 0.5, 0.5, (i * 7) % 900, (i * 13) % 500, 2, 2]);
  writePdf(path.join(folder, 'Besar.pdf'), [{ width: 960, height: 540, fills: [[0.2, 0.2, 0.2, 0, 0, 960, 540], ...dots] }]);
  const network = await studio.context().newCDPSession(studio);
  await network.send('Network.enable');
  await network.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 64 * 1024 });
  try {
    await studio.setInputFiles('#presentation-file', path.join(folder, 'Besar.pdf'));
    await studio.click('#presentation-import');
    const shown = await studio.waitForSelector('#presentation-progress[data-phase="uploading"]', { timeout: 5000 });
    await studio.waitForFunction(() => /Mengunggah [1-9]\d*%/.test(document.getElementById('presentation-progress')?.textContent ?? ''), null, { timeout: 10000 });
    assert.ok(await shown.$('progress'));
    assert.equal(await studio.getAttribute('#presentation-import', 'disabled'), '', 'one import at a time');
    await studio.waitForSelector('.deck-row .deck-title:text("Besar")', { timeout: 60000 });
    assert.equal(await studio.$('#presentation-progress'), null);
  } finally {
    await network.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await network.detach();
  }
  assert.deepEqual(errors, []);
});

test('a Library deck is added to the open worship order, goes live from there and stays after a reload', async () => {
  const before = await studio.$$eval('.order-list .order-row', (rows) => rows.length);
  await studio.click('.deck-row:has(.deck-title:text("Warta Jemaat")) .deck-add');
  await studio.waitForFunction((n) => document.querySelectorAll('.order-list .order-row').length === n + 1, before);
  assert.equal(await studio.textContent('.order-list li:last-child .order-title'), 'Warta Jemaat');
  await studio.click('.order-list li:last-child .order-row');
  await studio.click('.studio-preview .slide-card[data-index="2"]');
  await studio.waitForFunction(() => document.getElementById('live-current')?.textContent === 'Warta Jemaat · Slide 3 (3/3)');
  if (process.env.VESPERON_SHOT) await studio.screenshot({ path: process.env.VESPERON_SHOT });
  const reloaded = await studio.context().newPage();
  await reloaded.goto(studio.url());
  const items = (await island(reloaded)).schedule_items;
  const last = items[items.length - 1];
  assert.equal(last.type, 'presentation');
  assert.equal(last.slides.length, 3);
  assert.match(last.slides[1].image_url, /\/asset\/slides\/slide-0002\.png$/);
  await reloaded.close();
  assert.deepEqual(errors, []);
});

// The media page as an operator uses it before a service: upload a background picture and make it
// the background from the Studio; make a colour the logo and show it with L; place a lower-third
// overlay and see it on the projector where it was placed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  openBrowser, openOutput, openStudio, showSlideOverBackground, startProgram, studioFacts, withAccountLanguage,
} from './harness.mjs';

let program;
let browser;
let operator;
let outputs;
let token;
let playlistId;
const errors = [];

/** A solid PNG made by FFmpeg, so the browser decodes a real picture of a known colour. */
function png(folder, name, colour, size) {
  const file = path.join(folder, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${colour}:s=${size}`, '-frames:v', '1', file]);
  return { name, mimeType: 'image/png', buffer: readFileSync(file) };
}

async function uploadOnMediaPage(page, kind, file) {
  await page.selectOption('#media-kind', kind);
  await page.setInputFiles('#media-file', file);
  await page.waitForSelector(`#media-transfers .transfer[data-state="done"] >> text=${file.name}`);
}

let pictures;
before(async () => {
  program = await startProgram();
  const folder = path.dirname(program.library);
  pictures = {
    altar: png(folder, 'altar.png', '0xea580c', '320x180'),
    lower: png(folder, 'lower third.png', '0x2563eb', '160x40'),
  };
  ({ browser, operator, outputs } = await openBrowser(errors, { operator: { viewport: { width: 1366, height: 900 } } }));
  ({ token, playlistId } = await studioFacts(operator, program));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('an image uploaded on the media page becomes the background from the Studio, under the slide text', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/studio`);
  await media.click('#nav-media');
  await media.waitForURL(/\/media\/$/);
  assert.equal(await media.getAttribute('#nav-media', 'aria-current'), 'page');
  await uploadOnMediaPage(media, 'images', pictures.altar);
  const card = media.locator('#media-images .media-card').first();
  const saved = await card.getAttribute('data-name');
  assert.match(saved, /^altar_\d+\.png$/);
  await media.close();

  const studio = await openStudio(operator, program, playlistId);
  const projector = await openOutput(outputs, program, token);
  // The picture is loaded with the output's token, decoded, and lies under the text.
  assert.equal((await showSlideOverBackground(studio, projector, saved)).width, 320);
  const order = await projector.evaluate(() => {
    const root = document.getElementById('app');
    const children = [...root.children];
    return [children.indexOf(root.querySelector('.live-background')), children.indexOf(root.querySelector('.live-content'))];
  });
  assert.ok(order[0] < order[1], 'the background is drawn under the text');
  await studio.click('.background-chip:first-child');
  await projector.close();
  await studio.close();
});

test('a colour made the logo on the media page is what L shows on the projector', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  await media.fill('#add-color input[name="name"]', 'Hijau Gereja');
  await media.fill('#color-picker', '#16a34a');
  await media.click('#add-color button[type="submit"]');
  const row = media.locator('.media-color[data-color="#16a34a"]');
  await row.locator('.make-logo').click();
  await media.waitForSelector('#current-logo-name >> text=Hijau Gereja');
  await media.close();

  const studio = await openStudio(operator, program, playlistId);
  const projector = await openOutput(outputs, program, token);
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="0"]');
  await studio.keyboard.press('l');
  await projector.waitForFunction(() => document.getElementById('app').dataset.mode === 'logo', null, { timeout: 5000 });
  const fill = await projector.evaluate(() => getComputedStyle(document.querySelector('.live-logo')).backgroundColor);
  assert.equal(fill, 'rgb(22, 163, 74)');
  assert.equal(await projector.locator('.live-logo img').count(), 0, 'a colour logo is no broken picture');
  await studio.keyboard.press('l');
  await projector.close();
  await studio.close();
});

test('an overlay placed on the media page shows on the projector at its place', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  await uploadOnMediaPage(media, 'overlays', pictures.lower);
  await media.locator('#media-overlays .media-card').first().locator('.place-overlay').click();
  const preview = await media.waitForSelector('#overlay-preview');
  const box = await preview.boundingBox();
  await media.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await media.mouse.down();
  await media.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.8, { steps: 5 });
  await media.mouse.up();
  await media.fill('#overlay-width', '30');
  await media.selectOption('#overlay-target', 'projector');
  // The preview is drawn by the outputs' renderer at the new place.
  await media.waitForFunction(() => {
    const node = document.querySelector('#overlay-preview .live-overlay-item');
    return node && node.style.width === '30%' && Math.abs(parseFloat(node.style.left) - 25) < 1.5;
  });
  await media.click('#overlay-save');
  await media.waitForSelector('#media-notice >> text=Penempatan disimpan.');
  const stored = JSON.parse(readFileSync(path.join(program.library, 'media', 'media_sources.json'), 'utf8')).overlay_settings[0];
  assert.ok(Math.abs(stored.x - 25) < 1.5 && Math.abs(stored.y - 80) < 1.5, JSON.stringify(stored));
  assert.equal(stored.width, 30);
  assert.equal(stored.target, 'projector');
  await media.close();

  const studio = await openStudio(operator, program, playlistId);
  const projector = await openOutput(outputs, program, token);
  await studio.click('.overlay-chip');
  const placed = await projector.waitForFunction(
    () => {
      const node = document.querySelector('.live-overlay-items .live-overlay-item');
      if (!node || !node.complete || node.naturalWidth !== 160) return null;
      const frame = document.getElementById('app').getBoundingClientRect();
      const r = node.getBoundingClientRect();
      return { x: (r.left + r.width / 2 - frame.left) / frame.width, y: (r.top + r.height / 2 - frame.top) / frame.height, w: r.width / frame.width };
    },
    null,
    { timeout: 5000 },
  );
  const at = await placed.jsonValue();
  assert.ok(Math.abs(at.x - 0.25) < 0.02 && Math.abs(at.y - 0.8) < 0.02 && Math.abs(at.w - 0.3) < 0.02, JSON.stringify(at));
  await studio.click('.overlay-chip');
  await projector.waitForFunction(() => !document.querySelector('.live-overlay-items .live-overlay-item'));
  await projector.close();
  await studio.close();
});

test('the media page speaks English when the account does, and Indonesian by default', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  assert.equal(await media.textContent('#media-drop h2'), 'Unggah media');
  assert.equal(await media.textContent('#media-colors h2'), 'Warna latar');
  await withAccountLanguage(program, 'en', async () => {
    await media.reload();
    assert.equal(await media.textContent('#media-drop h2'), 'Upload media');
    assert.equal(await media.textContent('#media-colors h2'), 'Colour backgrounds');
    assert.equal(await media.textContent('#nav-media'), 'Media');
    assert.match(await media.textContent('#media-images h2'), /^Images/);
  });
  await media.close();
  assert.deepEqual(errors, []);
});

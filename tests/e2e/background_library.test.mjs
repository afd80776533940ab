// The online background library on the media page, against a local HTTPS stand-in for the collection
// (tests/fixtures/commons/standin.py, trusted through the test-only CA setting): search, scroll to the
// next page, import a picture, make it the background in the Studio and see it on the projector; an
// unreachable service shows its message while the rest of the page keeps working.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { openBrowser, openOutput, openStudio, showSlideOverBackground, sleep, startProgram, studioFacts } from './harness.mjs';

const STANDIN = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'commons', 'standin.py');

let standIn;
let standInDir;
let port;
let program;
let browser;
let operator;
let outputs;
let token;
let playlistId;
const errors = [];

const apiRequests = () =>
  readFileSync(path.join(standInDir, 'requests.log'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.path === '/w/api.php');

before(async () => {
  standInDir = mkdtempSync(path.join(os.tmpdir(), 'vesperon-commons-'));
  standIn = spawn('python3', [STANDIN, standInDir], { stdio: 'ignore' });
  const deadline = Date.now() + 60000;
  while (!existsSync(path.join(standInDir, 'port')) && Date.now() < deadline) await sleep(100);
  port = Number(readFileSync(path.join(standInDir, 'port'), 'utf8'));
  program = await startProgram({
    env: {
      VESPERON_COMMONS_API_HOST: `localhost:${port}`,
      VESPERON_COMMONS_FILE_HOST: `127.0.0.1:${port}`,
      VESPERON_COMMONS_CA_FILE: path.join(standInDir, 'ca.pem'),
    },
  });
  // The stand-in's thumbnails come with its own certificate, which only the program is told to trust.
  ({ browser, operator, outputs } = await openBrowser(errors, { operator: { viewport: { width: 1366, height: 900 }, ignoreHTTPSErrors: true } }));
  ({ token, playlistId } = await studioFacts(operator, program));
});

after(async () => {
  await browser?.close();
  await program?.stop();
  if (standIn && standIn.exitCode === null) standIn.kill('SIGTERM');
  if (standInDir) rmSync(standInDir, { recursive: true, force: true });
});

async function searchFor(page, words, kind = 'images') {
  await page.fill('#bglib-query', words);
  await page.click(kind === 'videos' ? '#bglib-videos' : '#bglib-images');
  await page.click('#bglib-search');
}

test('a picture found in the background library is imported and becomes the projector background', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  await searchFor(media, 'sunrise');
  await media.waitForFunction(() => document.querySelectorAll('#bglib-results .bglib-card').length === 2);
  assert.deepEqual(apiRequests().at(-1).query.find(([name]) => name === 'gsrsearch'), ['gsrsearch', 'sunrise filetype:bitmap']);
  const card = media.locator('#bglib-results .bglib-card').first();
  assert.equal(await card.getAttribute('data-title'), 'Sunrise 1.jpg');
  assert.equal((await card.locator('.bglib-credit').textContent()).trim(), 'CC BY-SA 4.0 · Ani & Budi');

  await card.locator('.bglib-import').click();
  await media.waitForFunction(() => document.querySelector('#bglib-results .bglib-card .bglib-import')?.textContent === 'Diimpor');
  const imported = media.locator('#media-images .media-card[data-name="Sunrise_1.jpg"]');
  await imported.waitFor();
  assert.equal((await imported.locator('.media-credit').textContent()).trim(), 'CC BY-SA 4.0 · Ani & Budi');
  const attribution = JSON.parse(readFileSync(path.join(program.library, 'media', 'background_attribution.json'), 'utf8'));
  assert.equal(attribution['Sunrise_1.jpg'].artist, 'Ani & Budi');
  await media.close();

  const studio = await openStudio(operator, program, playlistId);
  const projector = await openOutput(outputs, program, token);
  assert.equal((await showSlideOverBackground(studio, projector, 'Sunrise_1.jpg')).width, 320);
  await studio.click('.background-chip:first-child');
  await projector.close();
  await studio.close();
});

test('scrolling to the end of the results loads the next page of the search', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  await searchFor(media, 'fifty');
  await media.waitForFunction(() => document.querySelectorAll('#bglib-results .bglib-card').length === 50);
  await media.locator('.bglib-sentinel').scrollIntoViewIfNeeded();
  await media.waitForFunction(() => document.querySelectorAll('#bglib-results .bglib-card').length === 100);
  assert.deepEqual(apiRequests().at(-1).query.find(([name]) => name === 'gsroffset'), ['gsroffset', '50']);
  await media.close();
});

test('an unreachable collection shows its message and the rest of the media page keeps working', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  await searchFor(media, 'broken');
  await media.waitForSelector('#bglib-message');
  assert.equal(await media.textContent('#bglib-message'), 'Koleksi online tidak dapat dihubungi.');
  // Uploading still works beside the failed panel.
  await media.selectOption('#media-kind', 'images');
  await media.setInputFiles('#media-file', { name: 'pic.png', mimeType: 'image/png', buffer: readFileSync(path.join(standInDir, 'files', 'pic.png')) });
  await media.waitForSelector('#media-transfers .transfer[data-state="done"] >> text=pic.png');
  await media.close();
  // The browser reports the 503 of the search it was told to expect; nothing else may have failed.
  assert.deepEqual(errors.filter((e) => !e.includes('status of 503') || !e.includes('q=broken')), []);
});

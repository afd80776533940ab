// An output page while a restore swaps the Library: its picture requests are answered 503 for a moment
// (the Library gate), and the page tries them again until the picture comes, instead of keeping a
// broken picture on the projector. The first answers are replaced by the gate's own 503 reply in the
// browser; the picture that finally loads is the real program's.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { LOGO_PNG, island, launchBrowser, newContexts, openOutput, openStudio, startProgram, write } from './harness.mjs';

const LOGO_URL = '/setting/library-media/images/logo.png';
const BUSY = 'Library sedang dipulihkan dari cadangan. Coba lagi sebentar lagi.';
let program;
let browser;
const errors = [];

before(async () => {
  program = await startProgram({
    prepare: (library) => {
      mkdirSync(path.join(library, 'media', 'images'), { recursive: true });
      writeFileSync(path.join(library, 'media', 'images', 'logo.png'), Buffer.from(LOGO_PNG.split(',')[1], 'base64'));
      write(path.join(library, 'media', 'media_sources.json'), {
        colors: [], feeds: [], ip_cameras: [],
        logos: [{ id: 'logo-1', name: 'Logo Gereja', source: LOGO_URL, media_type: 'images' }],
        selected_logo_id: 'logo-1',
      });
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('a picture refused with 503 during a restore is tried again until it shows', async () => {
  const { operator, outputs } = await newContexts(browser, errors);
  const studio = await openStudio(operator, program);
  const token = (await island(studio)).output_token;

  let refused = 0;
  let served = 0;
  await outputs.route((url) => url.pathname === LOGO_URL, async (route) => {
    if (refused < 2) {
      refused += 1;
      return route.fulfill({ status: 503, headers: { 'Retry-After': '1' }, contentType: 'application/json', body: JSON.stringify({ ok: false, error: BUSY }) });
    }
    served += 1;
    return route.continue();
  });
  const projector = await openOutput(outputs, program, token);
  await studio.click('#logo-button');
  await projector.waitForFunction(
    () => {
      const img = document.querySelector('.live-logo-image');
      return img instanceof HTMLImageElement && img.complete && img.naturalWidth > 0 && !img.dataset.retrying;
    },
    null,
    { timeout: 15000 },
  );
  assert.equal(refused, 2, 'both refusals were met');
  assert.equal(served, 1, 'then the real picture was loaded once');
  assert.match(await projector.getAttribute('.live-logo-image', 'src'), /retry=2/);
  await operator.close();
  await outputs.close();
  assert.deepEqual(errors.filter((e) => !/status of 503/.test(e)), []);
});

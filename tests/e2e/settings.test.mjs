// The settings page as an operator uses it: reached from the Studio's navigation, the theme changes
// at once and the Studio opens in it; the language switch turns this page and the Studio to English;
// the workspace name is saved; the Library moves to another folder and the page names the new one.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { island, openBrowser, startProgram } from './harness.mjs';

let program;
let browser;
let operator;
const errors = [];

before(async () => {
  program = await startProgram();
  ({ browser, operator } = await openBrowser(errors, { operator: { viewport: { width: 1366, height: 900 }, colorScheme: 'light' }, outputs: false }));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);

async function openSettings() {
  const page = await operator.newPage();
  await page.goto(`${program.url}/studio`);
  await page.click('#nav-setting');
  await page.waitForURL(/\/setting\/$/);
  await page.waitForSelector('#setting-appearance');
  return page;
}

/** Runs `action` and waits for the settings update it sends to be answered. */
async function saving(page, action) {
  const [response] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/setting/update')), action()]);
  assert.equal(response.status(), 200);
  return response.json();
}

test('the theme applies at once, is saved, and the Studio follows it', async () => {
  const settings = await openSettings();
  assert.equal(await settings.getAttribute('#nav-setting', 'aria-current'), 'page');
  // The remote-control key is one link away.
  assert.equal(await settings.getAttribute('#setting-remote-link', 'href'), '/api/');
  assert.equal(await theme(settings), 'dark');
  const answer = await saving(settings, async () => {
    await settings.check('#theme-light');
    assert.equal(await theme(settings), 'light', 'applied at once');
  });
  assert.equal(answer.message, 'Pengaturan berhasil disimpan');
  await settings.waitForSelector('#setting-notice >> text=Pengaturan berhasil disimpan');

  const studio = await operator.newPage();
  await studio.goto(`${program.url}/studio`);
  assert.equal(await theme(studio), 'light');
  assert.equal((await island(studio)).app_settings.theme, 'light');

  // "Follow system": this browser context prefers light; a dark preference turns the page dark.
  await saving(settings, () => settings.check('#theme-system'));
  await studio.reload();
  assert.equal(await theme(studio), 'light');
  await studio.emulateMedia({ colorScheme: 'dark' });
  await studio.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

  await settings.fill('#setting-color', '#dc2626');
  await saving(settings, () => settings.dispatchEvent('#setting-color', 'change'));
  await studio.reload();
  assert.equal(await studio.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary').trim()), '#dc2626');
  await saving(settings, () => settings.check('#theme-dark'));
  await studio.close();
  await settings.close();
});

test('the language switch turns this page and the Studio to English and back', async () => {
  const settings = await openSettings();
  assert.equal(await settings.textContent('#setting-appearance h2'), 'Tampilan');
  await Promise.all([settings.waitForNavigation(), settings.click('#language-en')]);
  assert.match(settings.url(), /\/setting\/$/, 'back on the settings page');
  assert.equal(await settings.getAttribute('html', 'lang'), 'en');
  assert.equal(await settings.textContent('#setting-appearance h2'), 'Appearance');
  assert.equal(await settings.textContent('#nav-setting'), 'Settings');
  assert.equal(await settings.getAttribute('#language-en', 'aria-pressed'), 'true');

  const studio = await operator.newPage();
  await studio.goto(`${program.url}/studio`);
  assert.equal(await studio.getAttribute('html', 'lang'), 'en');
  assert.equal(await studio.textContent('#nav-library'), 'Library');

  await Promise.all([settings.waitForNavigation(), settings.click('#language-id')]);
  assert.equal(await settings.textContent('#nav-setting'), 'Pengaturan');
  await studio.reload();
  assert.equal(await studio.textContent('#nav-library'), 'Pustaka');
  await studio.close();
  await settings.close();
});

test('the workspace name is saved and a blank one is refused with the message', async () => {
  const settings = await openSettings();
  await settings.fill('#workspace-name', 'GKI Kasih');
  await settings.click('#workspace-save');
  await settings.waitForSelector('#workspace-notice.notice-success');
  await settings.reload();
  assert.equal(await settings.inputValue('#workspace-name'), 'GKI Kasih');
  await settings.fill('#workspace-name', '   ');
  await settings.click('#workspace-save');
  await settings.waitForSelector('#workspace-notice.notice-danger');
  assert.equal(await settings.textContent('#workspace-notice'), 'Nama wajib diisi');
  await settings.close();
});

test('the Library moves to a typed folder; the browser is told the picker is the desktop program’s', async () => {
  const settings = await openSettings();
  await settings.click('#library-pick');
  await settings.waitForSelector('#library-notice.notice-danger');
  assert.match(await settings.textContent('#library-notice'), /hanya tersedia di aplikasi desktop/);

  const target = path.join(path.dirname(program.library), 'Moved');
  mkdirSync(target, { recursive: true });
  await settings.fill('#library-path', target);
  await settings.click('#library-move');
  await settings.waitForSelector('#library-notice.notice-success');
  assert.equal(await settings.textContent('#library-notice'), 'Folder Data Vesperon berhasil diperbarui.');
  assert.equal(await settings.textContent('#library-active'), path.join(target, 'Library'));
  assert.ok(existsSync(path.join(target, 'Library', 'songs')), 'the songs came along');
  assert.equal(await settings.locator('#library-progress').count(), 0, 'the progress bar is gone when done');

  const library = await operator.newPage();
  const response = await library.goto(`${program.url}/library`);
  assert.equal(response.status(), 200, 'the Library page reads the moved Library');
  await library.close();
  await settings.close();
  assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
});

// Registering and signing in on a phone-sized screen in the hosted-like configuration ("development"
// with the test PostgreSQL cluster and a SECRET_KEY), ending in the Studio.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { scratchDatabase } from '../integration/auth/program.mjs';
import { island, launchBrowser, startProgram, watchErrors, write } from './harness.mjs';

const database = scratchDatabase();
const skip = database ? false : 'VESPERON_TEST_POSTGRES_URL is not set (scripts/test starts a cluster)';
let program;
let browser;
let appData;

before(async () => {
  if (skip) return;
  // Outside the desktop the remembered Library is kept in the user's application data.
  appData = mkdtempSync(path.join(os.tmpdir(), 'vesperon-e2e-appdata-'));
  program = await startProgram({
    prepare: (library) => write(path.join(appData, 'Vesperon', 'config.json'), { library_dir: library }),
    env: { VESPERON_CONFIG: 'development', HOME: appData, VESPERON_USE_LOCAL_DB: '0', DATABASE_URL: database.url, LOCALAPPDATA: appData },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  database?.drop();
  if (appData) rmSync(appData, { recursive: true, force: true });
});

test('a new operator registers and signs in on a phone and reaches the Studio', { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const errors = [];
  watchErrors(context, errors);
  const page = await context.newPage();

  await page.goto(`${program.url}/auth/register`);
  // One column that fits the screen, labels in Indonesian.
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  assert.equal(await page.textContent('h1'), 'Daftar Akun');
  await page.fill('#name', 'Gereja Kasih');
  await page.fill('#email', 'operator@gereja.test');
  await page.fill('#password', 'kasih-setia');
  await page.fill('#confirm_password', 'kasih-setia');
  await Promise.all([page.waitForURL('**/auth/login'), page.tap('.auth-submit')]);
  assert.equal(await page.textContent('.notice-success'), 'Akun berhasil dibuat. Silakan login.');

  // The English labels are one tap away.
  await page.tap('.auth-lang');
  await page.waitForURL('**/auth/login?lang=en');
  assert.equal(await page.textContent('h1'), 'Sign in');
  await page.fill('#email', 'operator@gereja.test');
  await page.fill('#password', 'kasih-setia');
  // The reveal switch shows what was typed.
  await page.tap('.auth-reveal');
  assert.equal(await page.getAttribute('#password', 'type'), 'text');
  await page.check('input[name="remember"]');
  await Promise.all([page.waitForURL('**/dashboard'), page.tap('.auth-submit')]);
  // The Studio draws its playlist and song panels (the prepared Library's songs).
  await page.waitForSelector('#app.studio :text("Kasih Setia")');
  const studio = await island(page);
  assert.equal(typeof studio.output_token, 'string');
  assert.ok(studio.output_token.length > 0);
  const cookies = await context.cookies();
  assert.ok(cookies.some((c) => c.name === 'remember_token' && c.httpOnly && c.sameSite === 'Lax'));
  // Signing out is in the pages' navigation.
  // (A click, not a tap: the Studio's own layout is laid out wider than a phone and zoomed out.)
  await Promise.all([page.waitForURL('**/auth/login'), page.$eval('#nav-signout', (link) => link.click())]);
  assert.equal(await page.textContent('.notice-success'), 'Anda telah logout');
  assert.deepEqual(errors, []);
  await context.close();
});

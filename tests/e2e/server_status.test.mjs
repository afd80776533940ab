// The desktop program restarts a server that stopped, and the Studio says so. The phone server's
// port is taken by someone else when the program starts, so that server stops at once; once the
// port is free it runs again. The Studio names it, in Indonesian and in English.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchBrowser, startProgram } from './harness.mjs';

let program;
let browser;
let holder;
let httpsPort;

const noticeText = (page) => page.textContent('.server-status-notice');

async function waitForNotice(page, pattern, timeout = 30000) {
  await page.waitForFunction(
    (source) => new RegExp(source).test(document.querySelector('.server-status-notice')?.textContent ?? ''),
    pattern.source,
    { timeout },
  );
}

before(async () => {
  httpsPort = await freePort();
  holder = net.createServer();
  await new Promise((resolve) => holder.listen(httpsPort, '0.0.0.0', resolve));
  // The desktop program (not headless) without a display: the Studio goes to a browser, here ours.
  program = await startProgram({
    httpsPort,
    env: { VESPERON_NO_BROWSER: '0', BROWSER: '/bin/true', DISPLAY: null, WAYLAND_DISPLAY: null },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  holder?.close();
});

test('the Studio names the stopped server and then that it runs again, and a dismissal holds', async () => {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${program.url}/studio`);
  await waitForNotice(page, /Server ponsel \(HTTPS, port \d+\) berhenti pukul/);
  const stopped = await noticeText(page);
  assert.match(stopped, new RegExp(`port ${httpsPort}`));
  assert.match(stopped, /Server sempat berhenti/);
  assert.match(stopped, /Penyebab: /);
  assert.doesNotMatch(stopped, /Server Studio \(HTTP/, 'the Studio server never stopped');

  await new Promise((resolve) => holder.close(resolve));
  await waitForNotice(page, /sudah berjalan lagi \(dijalankan ulang \d+×\)/, 60000);

  await page.click('.server-status-dismiss');
  assert.equal(await page.$('.server-status-notice'), null);
  await page.reload();
  await page.waitForSelector('.song-row');
  await page.waitForTimeout(500);  // past the first poll
  assert.equal(await page.$('.server-status-notice'), null, 'a dismissed stop came back');
});

test('the notice speaks English for an English account', async () => {
  const database = path.join(program.library, 'vesperon.db');
  execFileSync('sqlite3', [database,
    "UPDATE setting SET language = 'en'; " +
    "INSERT INTO setting (user_id, language) SELECT id, 'en' FROM users WHERE id NOT IN (SELECT user_id FROM setting);"]);
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${program.url}/studio`);
  await waitForNotice(page, /Phone server \(HTTPS, port \d+\) stopped at .* and is running again \(restarted \d+×\)/);
  assert.match(await noticeText(page), /A server stopped/);
  assert.match(await noticeText(page), /Cause: /);
  assert.match(await page.textContent('.server-status-dismiss'), /Dismiss/);
});

test('while the page gets no answer at all, it says the server is being restarted', async () => {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${program.url}/studio`);
  await page.waitForSelector('.server-status-notice');
  // From now on the server's answers never arrive, as while it is down.
  await page.route('**/server-status', (route) => route.abort('connectionrefused'));
  await page.waitForSelector('.server-unreachable', { timeout: 15000 });
  assert.match(await page.textContent('.server-unreachable'), /not answering/);
  await page.unroute('**/server-status');
  await page.waitForSelector('.server-unreachable', { state: 'detached', timeout: 15000 });
});

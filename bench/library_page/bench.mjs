// The Library page of a large Library in Chromium: 20,000 songs in 20 album files and 200 playlists.
// Prints the time from navigation to the first song rows on screen, and the time from each search
// keystroke to the animation frame that shows the filtered list (p50 and p99 of 120 keystrokes, on the
// browser's own clock) against the 50 ms target for the keystroke p99.
import { launchBrowser, startProgram } from '../../tests/e2e/harness.mjs';
import { generateLibrary, percentile } from '../common/large_library.mjs';
import { watchRowsAndKeystrokes } from '../common/page_watch.mjs';

const FILES = 20;
const SONGS_PER_FILE = 1000;
const PLAYLISTS = 200;
const TARGET_MS = 50;


const program = await startProgram({ empty: true });
generateLibrary(program.library, { files: FILES, songsPerFile: SONGS_PER_FILE, playlists: PLAYLISTS });
const browser = await launchBrowser(['--disable-renderer-backgrounding', '--disable-background-timer-throttling']);
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await watchRowsAndKeystrokes(context, { rowSelector: '.library-row', searchId: 'song-search' });
  const page = await context.newPage();
  // The first load warms the program's read cache and the browser's; the second is measured.
  await page.goto(`${program.url}/library`);
  await page.waitForSelector('.library-row', { timeout: 60000 });
  const firstRows = [];
  for (let run = 0; run < 3; run++) {
    await page.goto(`${program.url}/library`);
    await page.waitForFunction(() => window.benchFirstRows !== null, null, { timeout: 60000 });
    firstRows.push(await page.evaluate(() => window.benchFirstRows));
  }
  const queries = ['kasih 1999', 'pujian 123', 'setia 77', 'natal', 'reff 5', 'lagu 42', 'engkau 9', 'tuhan 31', 'besar 8', 'kidung 4', 'allah 60', 'berkesudahan 1'];
  await page.click('#song-search');
  for (const query of queries) {
    for (const key of query) await page.keyboard.press(key === ' ' ? 'Space' : key);
    await page.waitForTimeout(30);
    await page.fill('#song-search', '');
    await page.waitForTimeout(30);
  }
  await page.waitForTimeout(200);
  const keys = await page.evaluate(() => window.benchKeys);
  const p50 = percentile(keys, 50);
  const p99 = percentile(keys, 99);
  console.log(`library page: ${FILES * SONGS_PER_FILE} songs, ${PLAYLISTS} playlists`);
  console.log(`navigation to first rows: median ${percentile(firstRows, 50).toFixed(0)} ms (of ${firstRows.length} loads)`);
  console.log(`keystroke to filtered list (${keys.length} keystrokes): p50 ${p50.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms = ${(p99 / TARGET_MS).toFixed(2)}x the ${TARGET_MS} ms target`);
} finally {
  await browser.close();
  await program.stop();
}

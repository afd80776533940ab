// The Studio of a large Library in Chromium: 20,000 songs in 20 album files and 50 playlists, one of
// them open. Prints what the page weighs (the HTML and the song list it loads, as sent and unpacked),
// the time from navigation to the first song rows on screen (target 400 ms) and to the whole list
// searchable, and the time from each
// search keystroke to the animation frame that shows the filtered list (p50 and p99 of 112 keystrokes,
// on the browser's own clock) with the share of keystrokes shown in the first frame after them
// (target: within one frame at p99, i.e. at least 99 %).
// Run: node bench/studio_page/bench.mjs (VESPERON_BIN as for tests/e2e).
import os from 'node:os';
import { gunzipSync } from 'node:zlib';
import { launchBrowser, startProgram } from '../../tests/e2e/harness.mjs';
import { generateLibrary, percentile } from '../common/large_library.mjs';
import { keystrokeReport, watchRowsAndKeystrokes } from '../common/page_watch.mjs';

const FILES = 20;
const SONGS_PER_FILE = 1000;
const PLAYLISTS = 50;
const LOADS = 5;
const FIRST_ROWS_TARGET_MS = 400;
const FRAME_MS = 16.7;

const mib = (bytes) => `${(bytes / (1024 * 1024)).toFixed(2)} MiB`;

async function weigh(url, name) {
  const packed = await fetch(url, { headers: { 'Accept-Encoding': 'gzip', 'X-Requested-With': 'XMLHttpRequest' } });
  const raw = Buffer.from(await packed.arrayBuffer());
  // Node's fetch unpacks by itself; the size as sent is the Content-Length, else the bytes read.
  const sent = Number(packed.headers.get('content-length') ?? raw.length);
  const gzip = packed.headers.get('content-encoding') === 'gzip';
  const unpacked = gzip && raw[0] === 0x1f && raw[1] === 0x8b ? gunzipSync(raw).length : raw.length;
  console.log(`${name}: ${mib(sent)} sent${gzip ? ' (gzip)' : ''}, ${mib(unpacked)} unpacked`);
  return sent;
}

const program = await startProgram({ empty: true });
generateLibrary(program.library, { files: FILES, songsPerFile: SONGS_PER_FILE, playlists: PLAYLISTS });
console.log(`studio page in Chromium: ${FILES * SONGS_PER_FILE} songs, ${PLAYLISTS} playlists; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
const browser = await launchBrowser(['--disable-renderer-backgrounding', '--disable-background-timer-throttling']);
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await watchRowsAndKeystrokes(context, { rowSelector: '.song-row', searchId: 'song-search', loadingId: 'songs-loading' });
  const page = await context.newPage();
  // The first load warms the program's read cache and the browser's; the next ones are measured.
  await page.goto(`${program.url}/studio`);
  await page.waitForSelector('.song-row', { timeout: 120000 });
  const playlistId = await page.evaluate(() => JSON.parse(document.getElementById('vesperon-context').textContent).playlists[0].id);
  const studioUrl = `${program.url}/studio?playlist_id=${playlistId}`;
  await weigh(studioUrl, 'page weight, HTML');
  await weigh(`${program.url}/song/list`, 'page weight, song list');
  const firstRows = [];
  const allRows = [];
  for (let run = 0; run < LOADS; run++) {
    await page.goto(studioUrl);
    await page.waitForFunction(() => window.benchFirstRows !== null, null, { timeout: 120000 });
    firstRows.push(await page.evaluate(() => window.benchFirstRows));
    await page.waitForFunction(() => window.benchAllRows !== null, null, { timeout: 120000 });
    allRows.push(await page.evaluate(() => window.benchAllRows));
  }
  // Where the last load spent its time, on the same clock.
  const split = await page.evaluate(() => {
    const [nav] = performance.getEntriesByType('navigation');
    const list = performance.getEntriesByType('resource').find((entry) => entry.name.endsWith('/song/list'));
    return { html: nav.responseEnd, script: performance.getEntriesByType('resource').filter((e) => e.name.endsWith('.js')).reduce((m, e) => Math.max(m, e.responseEnd), 0),
      listStart: list?.startTime ?? -1, listFirstByte: list?.responseStart ?? -1, listEnd: list?.responseEnd ?? -1, listBytes: list?.transferSize ?? -1, rows: window.benchFirstRows };
  });
  console.log(`last load: HTML received ${split.html.toFixed(0)} ms, scripts ${split.script.toFixed(0)} ms, song list asked ${split.listStart.toFixed(0)} ms, first byte ${split.listFirstByte.toFixed(0)} ms, received ${split.listEnd.toFixed(0)} ms (${split.listBytes} bytes over the wire), first rows ${split.rows.toFixed(0)} ms`);
  // Typing starts once the page has settled (the search keys are made just after the first rows).
  await page.waitForTimeout(1000);
  const queries = ['kasih 1999', 'pujian 123', 'setia 77', 'natal', 'reff 5', 'lagu 42', 'engkau 9', 'tuhan 31', 'besar 8', 'kidung 4', 'allah 60', 'berkesudahan 19999'];
  await page.click('#song-search');
  await page.evaluate(() => { window.benchKeys = []; window.benchFirstFrame = []; });
  for (const query of queries) {
    for (const key of query) await page.keyboard.press(key === ' ' ? 'Space' : key);
    await page.waitForTimeout(30);
    await page.fill('#song-search', '');
    await page.waitForTimeout(30);
  }
  await page.waitForTimeout(200);
  const rows = percentile(firstRows, 50);
  console.log(`navigation to first rows: median ${rows.toFixed(0)} ms of ${firstRows.length} loads (all: ${firstRows.map((v) => v.toFixed(0)).join(', ')}) = ${(rows / FIRST_ROWS_TARGET_MS).toFixed(2)}x the ${FIRST_ROWS_TARGET_MS} ms target`);
  console.log(`navigation to every song listed and searchable: median ${percentile(allRows, 50).toFixed(0)} ms (all: ${allRows.map((v) => v.toFixed(0)).join(', ')})`);
  console.log(await keystrokeReport(page, percentile, FRAME_MS));
  console.log(`load average after: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  await browser.close();
  await program.stop();
}

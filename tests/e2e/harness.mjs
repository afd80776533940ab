// The real program on a free port with a small prepared Library, and one Chromium for the suite.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

// A 1×1 PNG, enough for the logo to be a real picture the browser decodes.
export const LOGO_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

export function programBin() {
  const candidates = [process.env.VESPERON_BIN, ...['release', 'h-web', 'debug'].map((b) => path.join(root, 'build', b, 'src/launcher/vesperon'))];
  const found = candidates.find((candidate) => candidate && existsSync(candidate));
  if (!found) throw new Error('the vesperon program is not built (set VESPERON_BIN)');
  return found;
}

export function chromiumPath() {
  if (process.env.VESPERON_CHROMIUM && existsSync(process.env.VESPERON_CHROMIUM)) return process.env.VESPERON_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  return '/usr/bin/chromium';
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function write(file, value) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value, null, 2));
}

/** Songs, one worship order and the media registry; `extraSongs` adds generated songs; `empty` leaves the
 * Library without any file, as a new user's. */
export function prepareLibrary(library, { extraSongs = 0, empty = false } = {}) {
  if (empty) {
    mkdirSync(library, { recursive: true });
    return;
  }
  const songs = [
    { id: 101, title: 'Kasih Setia', collection: 'KJ', category: 'Pujian',
      lyrics: 'Verse 1\nKasih setiaMu ya Tuhan\nTak berkesudahan\n\nReff\nBesar setiaMu\nBesar setiaMu\n\nVerse 2\nPagi demi pagi\nRahmatMu baru' },
    { id: 102, title: 'Anugerah Ajaib', collection: 'NKB', category: 'Penyembahan',
      lyrics: 'Verse\nAnugerah ajaib\nBetapa manisnya\n\nChorus\nHaleluya\nPuji Tuhan' },
    // Its own style over the default, and more text than fits at that size.
    { id: 103, title: 'Lagu Panjang', collection: 'KJ', category: 'Pujian',
      text_style: { font_size: 120, text_color: '#ffcc00', text_align: 'left', safe_margin: 10 },
      lyrics: `Verse\n${Array.from({ length: 12 }, (_, i) => `Baris panjang nomor ${i + 1} yang memenuhi layar`).join('\n')}` },
  ];
  for (let i = 0; i < extraSongs; i++) {
    songs.push({ id: 1000 + i, title: `Lagu Latihan ${i}`, collection: 'Latihan', lyrics: `Verse\nBaris pertama ${i}\nBaris kedua ${i}\n\nReff\nBaris reff ${i}` });
  }
  write(path.join(library, 'songs', 'album.json'), { user_id: 1, songs });
  write(path.join(library, 'playlists', 'minggu.json'), {
    user_id: 1, name: 'Ibadah Minggu', date: '2026-12-20T09:00:00',
    items: [
      { id: 1, sequence: 1, type: 'song', song_id: 101, song_snapshot: { source_id: 101, title: 'Kasih Setia' } },
      { id: 2, sequence: 2, type: 'text', content: 'Pengumuman\n\nPersembahan kasih' },
      { id: 3, sequence: 3, type: 'song', song_id: 102, song_snapshot: { source_id: 102, title: 'Anugerah Ajaib' } },
      // A song deleted from the Library after it was scheduled: it plays from its snapshot.
      { id: 4, sequence: 4, type: 'song', song_id: 999,
        song_snapshot: { source_id: 999, title: 'Lagu Hilang', lyrics: 'Verse\nMasih ada di jadwal' } },
      { id: 5, sequence: 5, type: 'presentation', content: 'deck1',
        presentation_snapshot: { id: 'deck1', title: 'Warta Jemaat', format: 'PDF', mode: 'static', slide_count: 2,
          slides: [{ number: 1, image: 's1.png', thumbnail: 't1.png' }, { number: 2, image: 's2.png', thumbnail: 't2.png' }] } },
    ],
  });
  write(path.join(library, 'media', 'media_sources.json'), {
    colors: [{ id: 'color-1', name: 'Biru', color: '#1e3a8a' }],
    feeds: [], ip_cameras: [],
    logos: [{ name: 'Logo Gereja', source: LOGO_PNG, media_type: 'images' }],
    selected_logo_id: null,
  });
}

/**
 * Starts the program; resolves to { url, library, stop, restart }. `options.prepare(library)` adds
 * or replaces files of the prepared Library before the program starts. `httpsPort` picks the phone
 * server's port (a free one otherwise); `env` overrides the environment last, a null value removes
 * the variable.
 */
export async function startProgram(options = {}) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'vesperon-e2e-'));
  const library = path.join(folder, 'Library');
  prepareLibrary(library, options);
  options.prepare?.(library);
  const port = await freePort();
  const env = {
    ...process.env,
    VESPERON_NO_BROWSER: '1',
    VESPERON_HTTP_PORT: String(port),
    VESPERON_HTTPS_PORT: String(options.httpsPort ?? (await freePort())),
    VESPERON_LIBRARY_DIR: library,
    VESPERON_INSTALL_ROOT: path.join(folder, 'install'),
    VESPERON_PUBLIC_URL: '',
    SECRET_KEY: 'e2e-suite-secret',
  };
  for (const [name, value] of Object.entries(options.env ?? {})) {
    if (value === null) delete env[name];
    else env[name] = value;
  }
  const url = `http://127.0.0.1:${port}`;
  let child;
  let log = '';
  let stopping = false;
  const exits = [];
  const kill = () =>
    new Promise((resolve) => {
      stopping = true;
      // This process, not whichever `child` is current when the timer fires (a restart replaces it).
      const running = child;
      if (running.exitCode !== null || running.signalCode !== null) return resolve();
      running.once('exit', () => resolve());
      running.kill('SIGTERM');
      setTimeout(() => running.exitCode === null && running.kill('SIGKILL'), 3000).unref();
    });
  const spawnAndWait = async () => {
    stopping = false;
    child = spawn(programBin(), [], { stdio: ['ignore', 'ignore', 'pipe'], env });
    child.stderr.on('data', (chunk) => (log += chunk));
    child.once('exit', (code, signal) => {
      if (!stopping) exits.push(`the program ended by itself (code ${code}, signal ${signal})`);
    });
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && child.exitCode === null) {
      try {
        const response = await fetch(`${url}/download/windows`, { redirect: 'manual', signal: AbortSignal.timeout(1000) });
        if (response.status > 0) return;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    await kill();
    throw new Error(`the program did not start: ${log}`);
  };
  const stop = async () => {
    if (child) await kill();
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    await spawnAndWait();
  } catch (error) {
    await stop();
    throw error;
  }
  // Same port, Library and database: what a restart of the program on the church computer does.
  const restart = async () => {
    await kill();
    await spawnAndWait();
  };
  // Why the program is gone, when it ended without being stopped, with what it printed.
  const crashed = () => (exits.length ? `${exits.join('; ')}\n${log.slice(-4000)}` : '');
  return { url, library, stop, restart, crashed };
}

/**
 * Chromium flags for pages that use a camera and WebRTC between two local pages: a fake camera that
 * needs no permission prompt, and host candidates as plain addresses (not mDNS names) on loopback.
 */
export const FAKE_CAMERA_ARGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

/** Collects console errors and uncaught exceptions of every page of `context`. */
export function watchErrors(context, errors) {
  const watch = (page) => {
    page.on('console', (message) => {
      if (message.type() === 'error') errors.push(`${page.url()}: ${message.text()} ${JSON.stringify(message.location())} ${new Date().toISOString()}`);
    });
    page.on('pageerror', (error) => errors.push(`${page.url()}: ${error.message}`));
  };
  context.pages().forEach(watch);
  context.on('page', watch);
}

/** Waits until the Studio's song list has arrived (its first rows show before, without lyrics). */
export async function songsLoaded(studio, timeout = 30000) {
  await studio.waitForSelector('.song-row', { timeout });
  await studio.waitForSelector('#songs-loading', { state: 'detached', timeout });
}

/** The JSON island of a page. */
export function island(page) {
  return page.evaluate(() => JSON.parse(document.getElementById('vesperon-context').textContent));
}

/** The text the output page shows now (the current layer), "" when none. */
export function shownText(page, selector = '.live-layer[data-current] .live-text') {
  return page.evaluate((sel) => document.querySelector(sel)?.textContent ?? '', selector);
}

/** Waits until the page's current layer shows `expected` (its text content, whitespace kept). */
export async function expectShown(page, expected, selector, timeout = 4000) {
  const deadline = Date.now() + timeout;
  let seen = '';
  while (Date.now() < deadline) {
    seen = await shownText(page, selector);
    if (seen === expected) return;
    await page.waitForTimeout(25);
  }
  assert.equal(seen, expected, `${page.url()} shows the wrong text`);
}

/**
 * The contexts of one suite's browser: `operator`, the operator's computer (1366×800 unless `operator`
 * says otherwise; further context options go there too), and `outputs`, another device that holds only
 * the output token (960×540 unless `outputs` says; `outputs: false` for none). Console errors of both are
 * collected in `errors`.
 */
export async function newContexts(browser, errors, { operator = {}, outputs = {} } = {}) {
  const operatorContext = await browser.newContext({ viewport: { width: 1366, height: 800 }, ...operator });
  const outputsContext = outputs === false ? undefined : await browser.newContext({ viewport: { width: 960, height: 540 }, ...outputs });
  watchErrors(operatorContext, errors);
  if (outputsContext) watchErrors(outputsContext, errors);
  return { operator: operatorContext, outputs: outputsContext };
}

/** One browser for a suite file (Chromium flags `browserArgs`) with the contexts of newContexts. */
export async function openBrowser(errors, { browserArgs = [], ...contexts } = {}) {
  const browser = await launchBrowser(browserArgs);
  return { browser, ...(await newContexts(browser, errors, contexts)) };
}

/** The output token and the prepared Sunday order's id, read from a Studio of `operator` closed again. */
export async function studioFacts(operator, program) {
  const studio = await operator.newPage();
  await studio.goto(`${program.url}/studio`);
  const context = await island(studio);
  await studio.close();
  return { token: context.output_token, playlistId: context.playlists.find((p) => p.name === 'Ibadah Minggu')?.id };
}

/** A Studio page of `operator`, on the worship order `playlistId` when given, once its relay is live. */
export async function openStudio(operator, program, playlistId) {
  const studio = await operator.newPage();
  await studio.goto(`${program.url}/studio${playlistId === undefined ? '' : `?playlist_id=${playlistId}`}`);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  return studio;
}

/** An output page of `outputs` ("projector", "stage" …), signed in by the output token alone. */
export async function openOutput(outputs, program, token, view = 'projector') {
  const page = await outputs.newPage();
  await page.goto(`${program.url}/output/${view}?token=${encodeURIComponent(token)}`);
  return page;
}

/**
 * Puts the first slide of the first item of the Sunday order live over the Studio's background `name`,
 * and waits until the projector shows that slide's text over the picture, loaded with the output's token
 * and decoded. Resolves to the picture's { src, width } (its natural width).
 */
export async function showSlideOverBackground(studio, projector, name) {
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="0"]');
  await studio.click(`.background-chip[title="${name}"]`);
  await expectShown(projector, (await island(studio)).schedule_items[0].slides[0].text);
  const shown = await projector.waitForFunction(
    (picture) => {
      const img = document.querySelector('.live-bg-layer.shown img.live-bg-media');
      const ready = img && img.src.includes(picture) && img.src.includes('token=') && img.complete && img.naturalWidth > 0;
      return ready ? { src: img.src, width: img.naturalWidth } : null;
    },
    name,
    { timeout: 5000 },
  );
  return shown.jsonValue();
}

/** Runs `sql` on the program's account database with the sqlite3 program; `json`: rows as JSON text. */
export function accountDb(program, sql, { json = false } = {}) {
  const args = [...(json ? ['-json'] : []), path.join(program.library, 'vesperon.db'), sql];
  return execFileSync('sqlite3', args, { encoding: 'utf8' });
}

/** Runs `body` while the account speaks `language`, then gives it back its default, Indonesian. */
export async function withAccountLanguage(program, language, body) {
  accountDb(program, `UPDATE setting SET language = '${language}' WHERE user_id = 1`);
  try {
    return await body();
  } finally {
    accountDb(program, "UPDATE setting SET language = 'id' WHERE user_id = 1");
  }
}

/**
 * One browser for a suite file: an operator context with the Studio open on the prepared Sunday order
 * (relay connected), and an outputs context that holds only the output token, as another device would.
 * Console errors of both contexts are collected in `errors`.
 */
export async function openSundayStudio(program, errors) {
  const { browser, operator, outputs } = await openBrowser(errors);
  const studio = await operator.newPage();
  await studio.goto(`${program.url}/studio`);
  const playlist = (await island(studio)).playlists.find((p) => p.name === 'Ibadah Minggu');
  await studio.goto(`${program.url}/studio?playlist_id=${playlist.id}`);
  const context = await island(studio);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  await songsLoaded(studio);
  return { browser, operator, outputs, studio, playlist, context, token: context.output_token };
}

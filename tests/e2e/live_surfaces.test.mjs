// The live surfaces as a first-time operator finds them: four cover modes that look different on
// the projector and are named in the Studio, a stage that is useful before the service, slide cards
// that show the whole slide on a 1366×768 laptop, the bundled font, and output pages opened by token
// in their account's language and theme.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { accountDb, expectShown, island, openBrowser, startProgram, watchErrors, write } from './harness.mjs';

// A red background and a green logo, so that every mode has a picture of its own.
const RED = { r: 185, g: 28, b: 28 };
const GREEN = { r: 22, g: 163, b: 74 };
const LOGO_SVG = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200"><rect width="200" height="200" fill="#16a34a"/></svg>',
)}`;
const REGISTRY = {
  colors: [{ id: 'color-1', name: 'Merah', color: '#b91c1c' }],
  feeds: [],
  ip_cameras: [],
  logos: [{ id: 'logo-1', name: 'Logo Hijau', source: LOGO_SVG, media_type: 'images' }],
  selected_logo_id: 'logo-1',
};
const VERSE = ['Di tengah badai hidupku yang kelam', 'Engkau hadir membawa terang', 'Tangan-Mu memegang erat diriku', 'Sampai akhir aku tetap tenang'];

let program;
let browser;
let operator;
let studio;
let outputs;
let token;
let playlistId;
const errors = [];

const registryFile = () => path.join(program.library, 'media', 'media_sources.json');

async function openOutput(view, context = outputs, origin = program.url) {
  const page = await context.newPage();
  await page.goto(`${origin}/output/${view}?token=${encodeURIComponent(token)}`);
  return page;
}

/** Waits until the frame shows `mode`, its pictures are decoded and every cross-fade has ended. */
async function settled(page, mode) {
  await page.waitForFunction(
    (m) =>
      document.getElementById('app').dataset.mode === m &&
      [...document.images].every((img) => img.complete) &&
      document.getAnimations().every((a) => a.playState !== 'running'),
    mode,
    { timeout: 4000 },
  );
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

/** The colours of a screenshot at points given as fractions of its size, read by a browser canvas. */
async function pixels(png, points) {
  const reader = await outputs.newPage();
  const found = await reader.evaluate(
    async ({ data, at }) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return at.map(([x, y]) => {
        const [r, gr, b] = g.getImageData(Math.floor(x * img.naturalWidth), Math.floor(y * img.naturalHeight), 1, 1).data;
        return { r, g: gr, b };
      });
    },
    { data: png.toString('base64'), at: points },
  );
  await reader.close();
  return found;
}

const near = (seen, expected, why) =>
  assert.ok(
    Math.abs(seen.r - expected.r) <= 3 && Math.abs(seen.g - expected.g) <= 3 && Math.abs(seen.b - expected.b) <= 3,
    `${why}: saw rgb(${seen.r}, ${seen.g}, ${seen.b}), expected rgb(${expected.r}, ${expected.g}, ${expected.b})`,
  );

/** The workspace account's appearance columns, read and written in the desktop database. */
const getAccount = () => JSON.parse(accountDb(program, 'SELECT language, theme, primary_color FROM setting WHERE user_id = 1', { json: true }) || '[]')[0];
function setAccount(columns) {
  const sets = Object.entries(columns).map(([key, value]) => `${key} = ${value === null ? 'NULL' : `'${value}'`}`).join(', ');
  accountDb(program, `UPDATE setting SET ${sets} WHERE user_id = 1`);
}

before(async () => {
  program = await startProgram({
    prepare(library) {
      write(path.join(library, 'media', 'media_sources.json'), REGISTRY);
      write(path.join(library, 'playlists', 'sore.json'), {
        user_id: 1, name: 'Ibadah Sore', date: '2026-12-20T17:00:00',
        items: [{ id: 1, sequence: 1, type: 'text', content: 'Selamat datang\n\nIbadah sore' }],
      });
      write(path.join(library, 'songs', 'verses.json'), {
        user_id: 1,
        songs: [{ id: 201, title: 'Empat Baris', collection: 'KJ', category: 'Pujian', lyrics: `Verse 1\n${VERSE.join('\n')}\n\nReff\nHaleluya\nHaleluya` }],
      });
    },
  });
  ({ browser, operator, outputs } = await openBrowser(errors, { operator: { viewport: { width: 1366, height: 768 } } }));
  studio = await operator.newPage();
  // No worship order chosen yet: the Studio publishes nothing, so nothing is live.
  await studio.goto(`${program.url}/studio`);
  const context = await island(studio);
  token = context.output_token;
  playlistId = context.playlists.find((p) => p.name === 'Ibadah Minggu').id;
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const hhmm = (date) => `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;

test('the stage shows the clock before anything is live, then the next item and a timer between items', async () => {
  const stage = await openOutput('stage');
  const startedAt = new Date();
  await stage.waitForSelector('.live-layer[data-current].stage-idle .stage-clock');
  const clock = await stage.textContent('.live-layer[data-current] .stage-clock');
  assert.ok([hhmm(startedAt), hhmm(new Date())].includes(clock), `clock shows ${clock}`);
  assert.equal(await stage.isVisible('.live-layer[data-current] .stage-up-next'), false);
  assert.match(await stage.textContent('.live-layer[data-current] .stage-timer'), /\d\d:\d\d$/);

  // The Studio opens a worship order: the stage learns its first item.
  await studio.goto(`${program.url}/studio?playlist_id=${playlistId}`);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  await expectShown(stage, 'Kasih Setia', '.live-layer[data-current].stage-idle .stage-up-next-title');
  // A slide goes live: the stage shows it; cleared, the stage names the item after it.
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="0"]');
  await stage.waitForSelector('.live-layer[data-current] .stage-current .live-text');
  await studio.keyboard.press('Escape');
  await expectShown(stage, 'Pengumuman', '.live-layer[data-current].stage-idle .stage-up-next-title');
  await stage.close();
});

test('black, blank, logo and clear are four different pictures on the projector, and the Studio names each', async () => {
  const projector = await openOutput('projector');
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="0"]');
  await studio.click('.background-chip[title="Merah"]');
  const title = 'Kasih Setia';
  const label = (await island(studio)).schedule_items[0].slides[0].label;
  await settled(projector, 'text');

  const cases = [
    // button, mode, the mode's name in the Studio, colour at the centre, colour near a corner
    { button: '#black-button', mode: 'black', name: 'Layar hitam', centre: { r: 0, g: 0, b: 0 }, corner: { r: 0, g: 0, b: 0 } },
    { button: '#blank-button', mode: 'blank', name: 'Teks disembunyikan', centre: RED, corner: RED },
    { button: '#logo-button', mode: 'logo', name: 'Logo tampil', centre: GREEN, corner: { r: 0, g: 0, b: 0 } },
    { button: '#clear-button', mode: 'clear', name: 'Layar bersih', centre: { r: 16, g: 19, b: 25 }, corner: { r: 16, g: 19, b: 25 } },
  ];
  const shots = [];
  for (const c of cases) {
    await studio.click(c.button);
    await settled(projector, c.mode);
    const png = await projector.screenshot({ type: 'png' });
    shots.push(png);
    const [centre, corner] = await pixels(png, [[0.5, 0.5], [0.05, 0.08]]);
    near(centre, c.centre, `${c.mode} centre`);
    near(corner, c.corner, `${c.mode} corner`);
    // The Studio: the mode is named, the item and slide it came from are shown, one button is on.
    assert.equal(await studio.getAttribute('#live-indicator', 'data-mode'), c.mode);
    assert.equal(await studio.textContent('#live-mode'), c.name);
    const source = await studio.textContent('#live-current');
    assert.ok(source.includes(title) && source.includes(label), `live panel names ${source}`);
    const pressed = await studio.$$eval('.live-modes button[aria-pressed="true"]', (buttons) => buttons.map((b) => b.dataset.mode));
    assert.deepEqual(pressed, [c.mode]);
  }
  for (let i = 0; i < shots.length; i++) {
    for (let j = i + 1; j < shots.length; j++) assert.ok(!shots[i].equals(shots[j]), `${cases[i].mode} looks like ${cases[j].mode}`);
  }
  // Back to the text: the indicator says so and no mode button is on.
  await studio.click('.slide-card[data-index="0"]');
  await settled(projector, 'text');
  assert.equal(await studio.textContent('#live-mode'), 'Teks tampil');
  assert.equal(await studio.locator('.live-modes button[aria-pressed="true"]').count(), 0);
  // The hints of blank and clear say what each does.
  assert.equal(await studio.textContent('#blank-button .mode-hint'), 'Sembunyikan teks, latar tetap');
  assert.equal(await studio.textContent('#clear-button .mode-hint'), 'Hapus semua dari layar');
  await studio.click('.background-chip:first-child');
  await projector.close();
});

test('logo with no logo chosen says so in the Studio and leaves the projector as it was', async () => {
  write(registryFile(), { ...REGISTRY, logos: [] });
  try {
    await studio.reload();
    await studio.waitForSelector('#relay-status[data-status="live"]');
    const projector = await openOutput('projector');
    await studio.click('.order-row[data-key="detail:1"]');
    await studio.click('.slide-card[data-index="1"]');
    await settled(projector, 'text');
    assert.equal(await studio.textContent('#logo-button .mode-hint'), 'Belum ada logo');
    await studio.keyboard.press('l');
    await studio.waitForSelector('#logo-missing');
    assert.match(await studio.textContent('#logo-missing'), /Belum ada logo yang dipilih/);
    // …and offers the way to choose one.
    assert.equal(await studio.getAttribute('#logo-missing a#pick-logo', 'href'), '/media/');
    await projector.waitForTimeout(300);
    assert.equal(await projector.evaluate(() => document.getElementById('app').dataset.mode), 'text');
    assert.equal(await studio.getAttribute('#live-indicator', 'data-mode'), 'text');
    // The remote knows it from the live state and offers no logo either.
    const remote = await openOutput('remote');
    await remote.waitForSelector('.remote-now:has-text("Kasih Setia")');
    assert.equal(await remote.isDisabled('button[data-command="logo"]'), true);
    assert.equal(await remote.getAttribute('button[data-command="logo"]', 'title'), 'Belum ada logo');
    await Promise.all([projector.close(), remote.close()]);
  } finally {
    write(registryFile(), REGISTRY);
    await studio.reload();
  }
});

test('at 1366×768 a four-line verse card shows its whole text inside the card, below its label', async () => {
  await studio.waitForSelector('#relay-status[data-status="live"]');
  for (const song of ['Empat Baris', 'Lagu Panjang']) {
    await studio.fill('#song-search', song);
    await studio.click(`.song-row:has-text("${song}")`);
    await studio.waitForSelector('.slide-card .slide-text');
    await studio.evaluate(() => document.fonts.ready);
    const cards = await studio.$$eval('.slide-card', (nodes) =>
      nodes.map((card) => {
        const box = (node) => node.getBoundingClientRect();
        const text = card.querySelector('.slide-text');
        const style = getComputedStyle(text);
        return {
          card: box(card).toJSON(),
          label: box(card.querySelector('.slide-label')).toJSON(),
          frame: box(card.querySelector('.slide-frame')).toJSON(),
          text: box(text).toJSON(),
          lines: Math.round(text.getBoundingClientRect().height / Number.parseFloat(style.lineHeight)),
          clipped: text.parentElement.scrollHeight > text.parentElement.clientHeight + 1 || text.scrollWidth > text.parentElement.clientWidth + 1,
        };
      }),
    );
    assert.ok(cards.length >= 1);
    const inside = (inner, outer) => inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5 && inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
    for (const [index, c] of cards.entries()) {
      assert.ok(inside(c.text, c.frame) && inside(c.frame, c.card), `${song} card ${index}: text ${JSON.stringify(c.text)} outside ${JSON.stringify(c.frame)}`);
      assert.ok(c.text.top >= c.label.bottom, `${song} card ${index}: text runs under its label`);
      assert.equal(c.clipped, false, `${song} card ${index} is clipped`);
    }
    if (song === 'Empat Baris') assert.equal(cards[0].lines, 4);
  }
  await studio.fill('#song-search', '');
});

test('at 1366×768 the page does not scroll, and every item of the order is reachable beside the live panel', async () => {
  const layout = await studio.evaluate(() => {
    const live = () => document.querySelector('.studio-live').getBoundingClientRect().toJSON();
    const first = live();
    const rows = [...document.querySelectorAll('.order-row')].map((row) => {
      row.scrollIntoView({ block: 'nearest' });
      const box = row.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    });
    return { pageScroll: document.scrollingElement.scrollHeight - window.innerHeight, scrolled: window.scrollY, first, last: live(), rows, height: window.innerHeight };
  });
  assert.ok(layout.pageScroll <= 0, `the page scrolls by ${layout.pageScroll}px`);
  assert.equal(layout.scrolled, 0);
  assert.deepEqual(layout.last, layout.first, 'the live panel moved');
  assert.ok(layout.first.top >= 0 && layout.first.bottom <= layout.height);
  assert.deepEqual(layout.rows, layout.rows.map(() => true));
  assert.equal(layout.rows.length, 5);
});

test('the projector and the stage draw with the bundled Inter', async () => {
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="0"]');
  for (const view of ['projector', 'stage']) {
    const page = await openOutput(view);
    await page.waitForSelector('.live-layer[data-current] .live-text');
    await page.evaluate(() => document.fonts.ready);
    const font = await page.evaluate(() => {
      const node = document.querySelector('.live-layer[data-current] .live-text');
      const style = getComputedStyle(node);
      const faces = [...document.fonts].filter((face) => face.family.replace(/"/g, '') === 'Inter' && face.status === 'loaded');
      const files = performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname).filter((p) => p.endsWith('.woff2'));
      return { family: style.fontFamily, faces: faces.length, files, check: document.fonts.check(`${style.fontWeight} 40px Inter`) };
    });
    assert.match(font.family, /^Inter\b/, view);
    assert.ok(font.faces > 0 && font.check, `${view}: no bundled Inter face loaded`);
    assert.ok(font.files.length > 0 && font.files.every((p) => p.startsWith('/static/dist/')), `${view} fonts from ${font.files}`);
    await page.close();
  }
});

test('a remote opened by token for an English account shows English labels in its theme', async () => {
  const saved = getAccount();
  assert.ok(saved, 'the workspace account has its settings row');
  setAccount({ language: 'en', theme: 'light', primary_color: '#16a34a' });
  const { network_origin: origin } = await island(studio);
  // As a phone opens it: on the network address, with no session of its own. Where this machine
  // has no network address, a foreign Origin keeps the program from signing the page in.
  const lan = !/^https?:\/\/(127\.|localhost|\[::1\])/.test(origin);
  const phone = await browser.newContext({ viewport: { width: 400, height: 800 }, ...(lan ? {} : { extraHTTPHeaders: { Origin: 'http://phone.invalid' } }) });
  watchErrors(phone, errors);
  try {
    const remote = await openOutput('remote', phone, lan ? origin : program.url);
    await remote.waitForSelector('.remote .status-dot');
    const context = await island(remote);
    assert.equal(context.owner, null, 'the remote was signed in, not opened by token');
    assert.equal(context.active_language, 'en');
    const labels = await remote.$$eval('.remote button[data-command]', (buttons) => buttons.map((b) => b.textContent.trim()));
    assert.deepEqual(labels, ['‹ Previous', 'Next ›', 'Black', 'Blank', 'Logo', 'Clear']);
    assert.equal(await remote.textContent('.remote header strong'), 'Remote Control');
    const theme = await remote.evaluate(() => ({ theme: document.documentElement.dataset.theme, primary: document.documentElement.style.getPropertyValue('--primary') }));
    assert.deepEqual(theme, { theme: 'light', primary: '#16a34a' });
    await remote.close();
  } finally {
    setAccount(saved);
    await phone.close();
  }
});

test('the Studio names each unreadable Library file with its parser position and keeps working', async () => {
  // Two damaged files beside the good ones: a song file cut short and a playlist that is no object.
  const cases = [
    { file: 'songs/rusak.json', text: '{\n  "user_id": 1,\n  "songs": [ { "id": 301, "title": "Rusak"', where: /^songs\/rusak\.json \(baris \d+, kolom \d+\): / },
    { file: 'playlists/lama.json', text: '[1, 2, 3]\n', where: /^playlists\/lama\.json(?: \(baris \d+, kolom \d+\))?: / },
  ];
  for (const c of cases) write(path.join(program.library, c.file), c.text);
  try {
    await studio.goto(`${program.url}/studio?playlist_id=${playlistId}`);
    await studio.waitForSelector('#library-warnings');
    const shown = await studio.$$eval('#library-warnings .library-warning', (rows) => rows.map((row) => [row.dataset.file, row.textContent]));
    for (const c of cases) {
      const row = shown.find(([file]) => file === c.file);
      assert.ok(row, `${c.file} is not named: ${JSON.stringify(shown)}`);
      assert.match(row[1], c.where, row[1]);
    }
    // Everything readable is there, the order plays, and the page still fits the screen.
    assert.match(await studio.textContent('.library-panel h2'), /\b4 /);
    await studio.click('.order-row[data-key="detail:1"]');
    await studio.click('.slide-card[data-index="0"]');
    await studio.waitForFunction(() => document.getElementById('live-indicator').dataset.mode === 'text');
    assert.ok(await studio.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight));
  } finally {
    for (const c of cases) rmSync(path.join(program.library, c.file));
  }
  await studio.reload();
  assert.equal(await studio.locator('#library-warnings').count(), 0);
});

test('a closed link stops polling and never reconnects', async () => {
  const page = await outputs.newPage();
  await page.route('**/socket.io/**', (route) => route.abort());
  const asked = [];
  page.on('request', (request) => asked.push(new URL(request.url()).pathname));
  await page.goto(`${program.url}/output/projector?token=${encodeURIComponent(token)}`);
  await page.waitForFunction(() => document.getElementById('app').dataset.link === 'polling', null, { timeout: 6000 });
  // Polling runs about once a second while the socket is refused.
  const polls = () => asked.filter((p) => p === '/output-state').length;
  const before = polls();
  await page.waitForTimeout(2200);
  assert.ok(polls() >= before + 2, 'the open link does not poll');
  await page.evaluate(() => window.vesperonOutput.link.close());
  const closedAt = asked.length;
  // The socket may come back and the link's timers would fire: nothing is asked for any more.
  await page.unroute('**/socket.io/**');
  await page.waitForTimeout(3500);
  assert.deepEqual(asked.slice(closedAt), []);
  assert.equal(await page.evaluate(() => window.vesperonOutput.link.connected), false);
  await page.close();
});

test('opening another worship order leaves the slide on air alone', async () => {
  await studio.goto(`${program.url}/studio?playlist_id=${playlistId}`);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  const projector = await openOutput('projector');
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="1"]');
  const shown = (await island(studio)).schedule_items[0].slides[1].text;
  await expectShown(projector, shown);
  const other = (await island(studio)).playlists.find((p) => p.name === 'Ibadah Sore').id;
  await studio.goto(`${program.url}/studio?playlist_id=${other}`);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  // Past the moment the Studio would publish a standby picture of its own.
  await studio.waitForTimeout(1200);
  assert.equal(await projector.evaluate(() => document.getElementById('app').dataset.mode), 'text');
  await expectShown(projector, shown);
  await projector.close();
  await studio.goto(`${program.url}/studio?playlist_id=${playlistId}`);
});

test('the program kept running and no page logged a console error', () => {
  assert.equal(program.crashed(), '');
  // Refused socket requests of the closed-link case are the test's own doing.
  assert.deepEqual(errors.filter((line) => !/socket\.io|ERR_FAILED/.test(line)), []);
});

// The live path from the operator to the screens, in one Chromium against the real program: the
// Studio drives, projector, stage and remote pages opened by their token links follow.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { LOGO_PNG, expectShown, island, openSundayStudio, shownText, startProgram } from './harness.mjs';

let program;
let browser;
let studio;
let outputs; // a second browser context: the output pages hold only their token, as another device would
let token;
let order; // the worship order's item payloads, as the server gave them to the Studio
const errors = [];

const text = (item, index) => order[item].slides[index].text;

async function openOutput(view, { blockSocket = false } = {}) {
  const page = await outputs.newPage();
  if (blockSocket) await page.route('**/socket.io/**', (route) => route.abort());
  await page.goto(`${program.url}/output/${view}?token=${encodeURIComponent(token)}`);
  return page;
}

async function expectMode(page, mode) {
  await page.waitForFunction((m) => document.getElementById('app').dataset.mode === m, mode, { timeout: 4000 });
}

before(async () => {
  program = await startProgram();
  let context;
  ({ browser, outputs, studio, token, context } = await openSundayStudio(program, errors));
  order = context.schedule_items;
  assert.equal(order.length, 5);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('a clicked slide reaches the projector, and the stage shows it with the next slide', async () => {
  const projector = await openOutput('projector');
  const stage = await openOutput('stage');
  // Before the first state the projector is black: no text at all.
  assert.equal(await shownText(projector), '');
  await studio.click('.slide-card[data-index="1"]');
  await expectShown(projector, text(0, 1));
  await expectShown(stage, text(0, 1), '.live-layer[data-current] .stage-current .live-text');
  await expectShown(stage, text(0, 2), '.live-layer[data-current] .stage-next .live-text');
  assert.equal(await stage.textContent('.live-layer[data-current] .stage-title'), order[0].title);
  assert.equal(await stage.textContent('.live-layer[data-current] .stage-label'), order[0].slides[1].label);
  // The fitted text stays inside the safe area of the frame.
  const fits = await projector.evaluate(() => {
    const box = document.querySelector('.live-layer[data-current] .live-safe').getBoundingClientRect();
    const shown = document.querySelector('.live-layer[data-current] .live-text').getBoundingClientRect();
    return shown.top >= box.top - 1 && shown.bottom <= box.bottom + 1 && shown.left >= box.left - 1 && shown.right <= box.right + 1;
  });
  assert.ok(fits, 'projector text overflows its safe margin');
  await Promise.all([projector.close(), stage.close()]);
});

test('an output opened later draws the current slide at once', async () => {
  await studio.click('.slide-card[data-index="2"]');
  await expectShown(studio, text(0, 2), '.live-preview .live-layer[data-current] .live-text');
  const started = Date.now();
  const late = await openOutput('projector');
  // Well under the one-second polling period: the relay's replay, not the fallback, drew it.
  await expectShown(late, text(0, 2), undefined, 900);
  assert.ok(Date.now() - started < 4000);
  await late.close();
});

test('black, blank, logo and clear cover the projector and give way to the text again', async () => {
  const projector = await openOutput('projector');
  await studio.click('.slide-card[data-index="0"]');
  await expectShown(projector, text(0, 0));
  const cases = [
    // key, mode on the projector, black cover shown, logo shown, text shown
    { key: 'b', mode: 'black', black: true, logo: false, text: '' },
    { key: 'b', mode: 'text', black: false, logo: false, text: text(0, 0) },
    { key: 'c', mode: 'blank', black: false, logo: false, text: '' },
    { key: 'c', mode: 'text', black: false, logo: false, text: text(0, 0) },
    { key: 'l', mode: 'logo', black: true, logo: true, text: '' },
    { key: 'l', mode: 'text', black: false, logo: false, text: text(0, 0) },
    { key: 'Escape', mode: 'clear', black: false, logo: false, text: '' },
  ];
  for (const step of cases) {
    await studio.keyboard.press(step.key);
    await expectMode(projector, step.mode);
    await expectShown(projector, step.text);
    const shown = await projector.evaluate(() => ({
      black: document.querySelector('.live-black').classList.contains('shown'),
      logo: document.querySelector('.live-logo').classList.contains('shown') && document.querySelector('.live-logo img') !== null,
    }));
    assert.deepEqual(shown, { black: step.black, logo: step.logo }, `after ${step.key}`);
  }
  await projector.close();
});

test('a background from the media sources stays under blank, goes under black and comes back', async () => {
  const projector = await openOutput('projector');
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="0"]');
  await studio.click('.background-chip[title="Biru"]');
  const background = () =>
    projector.evaluate(() => {
      const layers = [...document.querySelectorAll('.live-background .live-bg-layer.shown')];
      const color = layers.length ? getComputedStyle(layers[layers.length - 1]).backgroundColor : '';
      return color === '' || color === 'rgba(0, 0, 0, 0)' ? 'none' : color;
    });
  const expectBackground = async (expected) => {
    const deadline = Date.now() + 3000;
    let seen;
    while (Date.now() < deadline && (seen = await background()) !== expected) await projector.waitForTimeout(25);
    assert.equal(seen, expected);
  };
  await expectBackground('rgb(30, 58, 138)');
  await expectShown(projector, text(0, 0));
  const steps = [
    ['c', 'blank', 'rgb(30, 58, 138)'],
    ['c', 'text', 'rgb(30, 58, 138)'],
    ['b', 'black', 'none'],
    ['b', 'text', 'rgb(30, 58, 138)'],
  ];
  for (const [key, mode, expected] of steps) {
    await studio.keyboard.press(key);
    await expectMode(projector, mode);
    await expectBackground(expected);
  }
  await studio.click('.background-chip:first-child');
  await expectBackground('none');
  await projector.close();
});

test('keyboard next and previous walk the slides and cross into the next item of the order', async () => {
  const projector = await openOutput('projector');
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="1"]');
  await expectShown(projector, text(0, 1));
  assert.equal(order[1].slides.length, 2);
  const walk = [
    ['ArrowRight', text(0, 2)],
    ['Space', text(1, 0)], // past the song's last slide: the next item of the order
    ['ArrowLeft', text(0, 2)],
    ['PageDown', text(1, 0)],
    ['ArrowDown', text(1, 1)],
    ['ArrowRight', text(2, 0)],
    ['PageUp', text(1, 1)],
    ['ArrowUp', text(1, 0)],
  ];
  for (const [key, expected] of walk) {
    await studio.keyboard.press(key);
    await expectShown(projector, expected);
  }
  // Typing in the search box is not a shortcut.
  await studio.click('#song-search');
  await studio.keyboard.type('b ');
  await studio.keyboard.press('ArrowRight');
  await expectMode(projector, 'text');
  await expectShown(projector, text(1, 0));
  await studio.fill('#song-search', '');
  await studio.keyboard.press('Escape');
  await projector.close();
});

test('the remote moves the Studio and the projector', async () => {
  const projector = await openOutput('projector');
  const remote = await openOutput('remote');
  await studio.click('.order-row[data-key="detail:3"]');
  await studio.click('.slide-card[data-index="0"]');
  await expectShown(projector, text(2, 0));
  await remote.waitForSelector('.status-dot[data-status="live"]');
  await remote.click('button[data-command="next"]');
  await expectShown(projector, text(2, 1));
  await studio.waitForFunction((label) => document.getElementById('live-current').textContent.includes(label), order[2].slides[1].label);
  // Tapping an item of the order on the remote puts its first slide on air.
  await remote.click('.remote-order button:has-text("Kasih Setia")');
  await expectShown(projector, text(0, 0));
  await remote.click('button[data-command="black"]');
  await expectMode(projector, 'black');
  await remote.click('button[data-command="black"]');
  await expectMode(projector, 'text');
  await Promise.all([projector.close(), remote.close()]);
});

test('with the socket blocked the projector follows through the HTTP fallback, and back', async () => {
  const projector = await openOutput('projector', { blockSocket: true });
  await projector.waitForFunction(() => document.getElementById('app').dataset.link === 'polling', null, { timeout: 6000 });
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="2"]');
  await expectShown(projector, text(0, 2), undefined, 4000);
  await studio.keyboard.press('ArrowRight');
  await expectShown(projector, text(1, 0), undefined, 4000);
  // The socket comes back: polling stops and the relay carries the picture again.
  await projector.unroute('**/socket.io/**');
  await projector.waitForFunction(() => document.getElementById('app').dataset.link === 'live', null, { timeout: 8000 });
  await studio.keyboard.press('ArrowRight');
  await expectShown(projector, text(1, 1), undefined, 900);
  await projector.close();
});

test("a song's own style applies over the default, and long text is shrunk into its safe margin", async () => {
  const projector = await openOutput('projector');
  await studio.fill('#song-search', 'lagu panjang');
  await studio.click('.song-row:has-text("Lagu Panjang")');
  await studio.click('.slide-card[data-index="0"]');
  await projector.waitForFunction(() => document.querySelector('.live-layer[data-current] .live-text')?.textContent.startsWith('Baris panjang nomor 1'));
  const drawn = await projector.evaluate(() => {
    const frame = document.getElementById('app').getBoundingClientRect();
    const safe = document.querySelector('.live-layer[data-current] .live-safe').getBoundingClientRect();
    const node = document.querySelector('.live-layer[data-current] .live-text');
    const shown = node.getBoundingClientRect();
    const style = getComputedStyle(node);
    return {
      color: style.color,
      align: style.textAlign,
      size: Number.parseFloat(style.fontSize),
      margin: (safe.left - frame.left) / frame.width,
      inside: shown.top >= safe.top - 1 && shown.bottom <= safe.bottom + 1 && node.scrollWidth <= safe.width + 1,
      height: frame.height,
    };
  });
  assert.equal(drawn.color, 'rgb(255, 204, 0)');
  assert.equal(drawn.align, 'left');
  assert.ok(Math.abs(drawn.margin - 0.1) < 0.01, `safe margin ${drawn.margin}`);
  assert.ok(drawn.inside, 'text overflows the safe margin');
  // 120 px of a 1080-line frame, scaled to this window, would not fit 13 lines: it was shrunk.
  assert.ok(drawn.size < (120 * drawn.height) / 1080 && drawn.size >= 10, `font size ${drawn.size}`);
  await studio.fill('#song-search', '');
  await projector.close();
});

test('the output links carry the network origin and token, with a QR code and a working copy button', async () => {
  const context = await island(studio);
  await studio.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.url });
  await studio.click('#outputs-button');
  const links = await studio.$$eval('.output-link', (rows) =>
    rows.map((row) => ({ view: row.dataset.view, url: row.querySelector('input').value, qr: row.querySelector('.qr svg') !== null })),
  );
  const origin = context.network_origin.replace(/\/+$/, '');
  assert.deepEqual(
    links,
    ['projector', 'stage', 'overlay', 'share', 'remote'].map((view) => ({ view, url: `${origin}/output/${view}?token=${encodeURIComponent(token)}`, qr: true })),
  );
  await studio.click('.output-link[data-view="stage"] button');
  assert.equal(await studio.evaluate(() => navigator.clipboard.readText()), links[1].url);
  await studio.click('#outputs-button');
  assert.equal(await studio.locator('.outputs-panel').count(), 0);
});

test('after a restart of the program a new projector draws the saved picture, not black', async () => {
  await studio.click('.order-row[data-key="detail:3"]');
  await studio.click('.slide-card[data-index="1"]');
  await expectShown(studio, text(2, 1), '.live-preview .live-layer[data-current] .live-text');
  // The Studio saves every state over HTTP as well; give that save a moment to land.
  await studio.waitForTimeout(300);
  const before = errors.length;
  await program.restart();
  const projector = await openOutput('projector');
  await expectShown(projector, text(2, 1), undefined, 3000);
  assert.equal(await projector.evaluate(() => document.getElementById('app').dataset.link), 'live');
  await projector.close();
  // The Studio's socket finds the restarted relay again.
  await studio.waitForSelector('#relay-status[data-status="live"]', { timeout: 10000 });
  // Requests refused while the program was down are the restart's, not a fault of the pages.
  const during = errors.splice(before);
  errors.push(...during.filter((line) => !line.includes('ERR_CONNECTION_REFUSED')));
});

test('presenter and display pages follow the live state in the user\'s theme', async () => {
  const context = await island(studio);
  await studio.click('.order-row[data-key="detail:1"]');
  await studio.click('.slide-card[data-index="0"]');
  const playlistId = context.current_playlist.id;
  const pages = [
    // path, the element that shows the current slide's text
    ['/presenter', '#presenter-now'],
    ['/display/', '.live-frame.live-projector .live-layer[data-current] .live-text'],
    [`/display/presenter/${playlistId}`, '.live-frame.live-stage .live-layer[data-current] .stage-current .live-text'],
  ];
  const operator = studio.context();
  for (const [where, selector] of pages) {
    const page = await operator.newPage();
    await page.goto(`${program.url}${where}`);
    await expectShown(page, text(0, 0), selector);
    const primary = await page.evaluate(() => document.documentElement.style.getPropertyValue('--primary'));
    assert.equal(primary.toLowerCase(), String(context.app_settings.primary_color).toLowerCase(), where);
    await studio.keyboard.press('ArrowRight');
    await expectShown(page, text(0, 1), selector);
    await studio.keyboard.press('ArrowLeft');
    await expectShown(page, text(0, 0), selector);
    await page.close();
  }
  // The presenter's next button is carried out by the Studio.
  const presenter = await operator.newPage();
  await presenter.goto(`${program.url}/presenter`);
  await expectShown(presenter, text(0, 0), '#presenter-now');
  await presenter.waitForSelector('.status-dot[data-status="live"]');
  await presenter.click('footer button:last-child');
  await expectShown(presenter, text(0, 1), '#presenter-now');
  await expectShown(presenter, text(0, 2), '#presenter-next');
  await presenter.close();
});

test('presentation slides are drawn as pictures, which an output opened by token loads with its token', async () => {
  // The presentation asset route answers here with one small picture: what is checked is which
  // address each page asks for and that the projector draws the picture once it is decoded.
  const picture = Buffer.from(LOGO_PNG.split(',')[1], 'base64');
  const asked = [];
  const serve = (route) => {
    asked.push(new URL(route.request().url()));
    return route.fulfill({ status: 200, contentType: 'image/png', body: picture });
  };
  await studio.route('**/library/presentations/**', serve);
  const projector = await outputs.newPage();
  await projector.route('**/library/presentations/**', serve);
  await projector.goto(`${program.url}/output/projector?token=${encodeURIComponent(token)}`);
  await studio.click('.order-row[data-key="detail:5"]');
  await studio.click('.slide-card[data-index="1"]');
  const slide = order[4].slides[1];
  await projector.waitForFunction(
    () => document.querySelector('.live-layer[data-current] img.live-slide-image')?.naturalWidth > 0,
    null,
    { timeout: 4000 },
  );
  const src = await projector.$eval('.live-layer[data-current] img.live-slide-image', (img) => img.getAttribute('src'));
  assert.equal(src, `${slide.image_url}?token=${encodeURIComponent(token)}`);
  assert.equal(await shownText(projector), '');
  const paths = (filter) => asked.filter(filter).map((url) => `${url.pathname}${url.search}`);
  // The signed-in Studio shows thumbnails on its cards and asks without a token.
  assert.ok(paths((url) => url.pathname.includes('/thumbnails/')).every((p) => !p.includes('token=')));
  assert.ok(paths((url) => url.pathname.includes('/thumbnails/')).length >= 2);
  await studio.unroute('**/library/presentations/**');
  await studio.click('.order-row[data-key="detail:1"]');
  await projector.close();
});

test('the program kept running', () => {
  assert.equal(program.crashed(), '');
});

test('no page logged a console error', () => {
  // Blocked socket requests of the fallback case are our own doing, not a fault of the pages.
  const real = errors.filter((line) => !/socket\.io|ERR_FAILED/.test(line));
  assert.deepEqual(real, []);
});

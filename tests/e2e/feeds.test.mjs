// Cameras on the outputs, as an operator sets them up before a service: an MJPEG IP camera added on
// the media page, made a feed, tested there and sent live from the Studio; the projector shows its
// moving picture, the background (never a broken picture) while the camera is gone, and the picture
// again once it is back. A webcam feed (Chromium's fake camera) captured by the Studio reaches the
// projector over WebRTC, also after the projector and the Studio reload. An RTSP camera, which no
// browser plays, reaches the projector through the program's restream.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { FAKE_CAMERA_ARGS, freePort, openBrowser, openOutput, openStudio, startProgram, studioFacts, withAccountLanguage } from './harness.mjs';
import { startHlsCamera, startMjpegCamera } from './cameras.mjs';

// Under load a camera may take a while to show; every wait below is for a condition, never a pause.
const LONG = 30000;
const BLUE = [0x1e, 0x3a, 0x8a];

let program;
let browser;
let operator;
let outputs;
let token;
let camera;
const errors = [];

before(async () => {
  program = await startProgram();
  // A fake webcam, and both ends of the WebRTC link on this machine.
  ({ browser, operator, outputs } = await openBrowser(errors, {
    browserArgs: FAKE_CAMERA_ARGS,
    operator: { viewport: { width: 1366, height: 900 }, permissions: ['camera'] },
    outputs: { viewport: { width: 640, height: 360 } },
  }));
  ({ token } = await studioFacts(operator, program));
  camera = await startMjpegCamera();
});

after(async () => {
  await camera?.stop();
  await browser?.close();
  await program?.stop();
});

function registry() {
  return JSON.parse(readFileSync(path.join(program.library, 'media', 'media_sources.json'), 'utf8'));
}

/** The colour of the projector's pixel at (x, y), read from a real screenshot. */
async function pixel(page, x, y) {
  const shot = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, shot.toString('base64'));
}

const near = (a, b, tolerance = 12) => a.every((value, i) => Math.abs(value - b[i]) <= tolerance);

/** Waits until two screenshots of the frame, taken a moment apart, differ: the picture moves. */
async function expectMoving(page) {
  const deadline = Date.now() + LONG;
  let before = await page.screenshot();
  while (Date.now() < deadline) {
    await page.waitForTimeout(400);
    const now = await page.screenshot();
    if (!now.equals(before)) return;
    before = now;
  }
  assert.fail('the projector shows no moving picture');
}

/** Nothing of the camera is visible: no element of it shows, and no picture without content is on screen. */
function cameraHidden(page) {
  return page.waitForFunction(
    () => {
      const host = document.querySelector('.live-feed');
      if (!host || host.dataset.feedState === 'live') return false;
      return [...host.querySelectorAll('img, video')].every((node) => getComputedStyle(node).opacity === '0');
    },
    null,
    { timeout: LONG },
  );
}

test('an MJPEG IP camera made a feed on the media page goes live from the Studio and survives the camera dropping', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  const cameraForm = media.locator('#add-camera-form');
  await cameraForm.locator('input[name="name"]').fill('Kamera  Mimbar');
  await cameraForm.locator('select[name="protocol"]').selectOption('mjpeg');
  await cameraForm.locator('input[name="url"]').fill(camera.url);
  await cameraForm.locator('button[type="submit"]').click();
  await media.waitForSelector('.camera-list .feed-item[data-name="Kamera Mimbar"]');
  await media.waitForSelector('#media-notice >> text=IP Camera berhasil ditambahkan.');

  const feedForm = media.locator('#add-feed-form');
  await feedForm.locator('input[name="name"]').fill('Mimbar');
  await feedForm.locator('select[name="type"]').selectOption('ip_camera');
  await feedForm.locator('button[type="submit"]').click();
  const item = media.locator('.feed-item[data-name="Mimbar"]');
  await item.waitFor();
  const stored = registry().feeds.find((feed) => feed.name === 'Mimbar');
  assert.equal(stored.source, camera.url);
  assert.equal(stored.config.ip_camera_id, registry().ip_cameras[0].id);
  // The test preview plays the camera with the outputs' own player.
  await item.locator('.test-feed').click();
  await media.waitForSelector('.feed-preview[data-state="live"] img.feed-media.ready', { timeout: LONG });
  await item.locator('.stop-test').click();
  await media.close();

  const studio = await openStudio(operator, program);
  const projector = await openOutput(outputs, program, token);
  await studio.click('.background-chip[title="Biru"]');
  await studio.locator('.camera-choice[data-feed-name="Mimbar"] .camera-full').click();
  await projector.waitForSelector('.live-feed[data-feed-state="live"] img.feed-media.ready', { timeout: LONG });
  await expectMoving(projector);
  assert.ok(!near(await pixel(projector, 320, 180), BLUE), 'the camera covers the background');

  await camera.stop();
  await cameraHidden(projector);
  await projector.waitForFunction(() => document.querySelector('.live-bg-layer.shown') !== null);
  assert.ok(near(await pixel(projector, 320, 180), BLUE), 'the background shows while the camera is gone');

  camera = await startMjpegCamera({ port: camera.port });
  await projector.waitForSelector('.live-feed[data-feed-state="live"] img.feed-media.ready', { timeout: LONG });
  await expectMoving(projector);

  // Beside the text: the camera takes the right part of the frame, the background shows on the left.
  await studio.locator('.camera-choice[data-feed-name="Mimbar"] .camera-pip').click();
  await projector.waitForFunction(() => document.getElementById('app').dataset.feedLayout === 'pip');
  assert.ok(near(await pixel(projector, 60, 180), BLUE));
  await studio.locator('.camera-choice[data-feed-name="Mimbar"] .camera-off').click();
  await projector.waitForFunction(() => document.getElementById('app').dataset.feedLayout === 'none');
  await projector.close();
  await studio.close();
  assert.deepEqual(errors.filter((e) => !/feed\.mjpg|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/.test(e)), []);
});

test('a webcam feed captured by the Studio reaches the projector over WebRTC, also after either page reloads', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  const feedForm = media.locator('#add-feed-form');
  await feedForm.locator('input[name="name"]').fill('Kamera Laptop');
  await feedForm.locator('select[name="type"]').selectOption('webcam');
  await feedForm.locator('.find-devices').click();
  await media.waitForFunction(() => {
    const select = document.querySelector('#add-feed-form select[name="device"]');
    return select && select.value !== '' && select.selectedOptions[0]?.textContent !== '';
  });
  await feedForm.locator('button[type="submit"]').click();
  await media.waitForSelector('.feed-item[data-name="Kamera Laptop"]');
  const stored = registry().feeds.find((feed) => feed.name === 'Kamera Laptop');
  assert.equal(stored.type, 'webcam');
  assert.ok(stored.config.device_id);
  await media.close();

  const playing = (page) =>
    page.waitForFunction(
      async () => {
        const video = document.querySelector('.live-feed[data-feed-state="live"] video.feed-media.ready');
        if (!video || !video.srcObject) return false;
        const start = video.currentTime;
        await new Promise((resolve) => setTimeout(resolve, 300));
        return video.currentTime > start && video.videoWidth > 0;
      },
      null,
      { timeout: LONG, polling: 250 },
    );

  let studio = await openStudio(operator, program);
  let projector = await openOutput(outputs, program, token);
  await studio.locator('.camera-choice[data-feed-name="Kamera Laptop"] .camera-full').click();
  await playing(projector);

  // The projector reloads (a window reopened): it asks again and gets the picture.
  await projector.reload();
  await playing(projector);

  // The Studio reloads: it takes over what is on air, captures the camera again and the projector
  // negotiates with the new page by itself.
  await studio.reload();
  await studio.waitForSelector('#relay-status[data-status="live"]');
  await studio.waitForSelector('.camera-choice.active[data-feed-name="Kamera Laptop"]', { timeout: LONG });
  await playing(projector);

  await studio.locator('.camera-choice[data-feed-name="Kamera Laptop"] .camera-off').click();
  await projector.waitForFunction(() => document.getElementById('app').dataset.feedLayout === 'none');
  await projector.close();
  await studio.close();
  assert.deepEqual(errors.filter((e) => !/feed\.mjpg|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/.test(e)), []);
});

/** A local RTSP camera (GStreamer's RTSP server, the fixture of the restream tests). */
async function startRtspCamera() {
  const port = await freePort();
  const here = path.dirname(new URL(import.meta.url).pathname);
  const child = spawn('/usr/bin/python3', [path.join(here, '..', 'fixtures', 'rtsp', 'serve.py'), String(port)], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the RTSP camera did not start')), LONG);
    child.stdout.on('data', (chunk) => String(chunk).includes('ready') && (clearTimeout(timer), resolve()));
    child.once('exit', () => reject(new Error('the RTSP camera ended')));
  });
  return { url: `rtsp://127.0.0.1:${port}/cam`, stop: () => child.kill('SIGKILL') };
}

test('an RTSP camera reaches the projector through the program\'s restream, opened with the output token', async () => {
  const rtsp = await startRtspCamera();
  try {
    const media = await operator.newPage();
    await media.goto(`${program.url}/media/`);
    const feedForm = media.locator('#add-feed-form');
    await feedForm.locator('input[name="name"]').fill('Balkon');
    await feedForm.locator('select[name="type"]').selectOption('ip_camera');
    await feedForm.locator('select[name="ip_camera"]').selectOption('new');
    await feedForm.locator('input[name="draft_name"]').fill('Kamera Balkon');
    await feedForm.locator('select[name="draft_protocol"]').selectOption('rtsp');
    await feedForm.locator('input[name="draft_url"]').fill(rtsp.url);
    await feedForm.locator('button[type="submit"]').click();
    await media.waitForSelector('.feed-item[data-name="Balkon"]');
    // The draft camera was stored with the feed.
    await media.waitForSelector('.camera-list .feed-item[data-name="Kamera Balkon"]');
    const feed = registry().feeds.find((entry) => entry.name === 'Balkon');
    assert.equal(feed.config.protocol, 'rtsp');
    await media.close();

    const studio = await openStudio(operator, program);
    const projector = await openOutput(outputs, program, token);
    await studio.locator('.camera-choice[data-feed-name="Balkon"] .camera-full').click();
    const source = await projector.waitForFunction(
      () => {
        const img = document.querySelector('.live-feed[data-feed-state="live"] img.feed-media.ready');
        return img && img.naturalWidth === 320 ? img.src : null;
      },
      null,
      { timeout: LONG },
    );
    const url = new URL(await source.jsonValue());
    assert.equal(url.pathname, `/media/feed/${feed.id}/restream`);
    assert.equal(url.searchParams.get('token'), token);
    await expectMoving(projector);
    await studio.locator('.camera-choice[data-feed-name="Balkon"] .camera-off').click();
    await projector.waitForFunction(() => document.getElementById('app').dataset.feedLayout === 'none');
    await projector.close();
    await studio.close();
  } finally {
    rtsp.stop();
  }
});

test('an HLS camera plays on the projector, with the browser\'s own HLS and with hls.js where there is none', async () => {
  const hls = await startHlsCamera();
  const playing = (page) =>
    page.waitForFunction(
      async () => {
        const video = document.querySelector('.live-feed[data-feed-state="live"] video.feed-media.ready');
        if (!video) return false;
        const start = video.currentTime;
        await new Promise((resolve) => setTimeout(resolve, 300));
        return video.currentTime > start && video.videoWidth === 320;
      },
      null,
      { timeout: LONG, polling: 250 },
    );
  try {
    const added = await operator.request.post(`${program.url}/media/feed`, {
      headers: { 'X-Requested-With': 'XMLHttpRequest' },
      data: { name: 'Siaran', ip_camera_draft: { name: 'Kamera Siaran', protocol: 'hls', url: hls.url } },
    });
    assert.equal(added.status(), 200, await added.text());
    const studio = await openStudio(operator, program);
    const projector = await openOutput(outputs, program, token);
    await studio.locator('.camera-choice[data-feed-name="Siaran"] .camera-pip').click();
    await playing(projector);
    // A browser without HLS of its own (the player then loads hls.js over Media Source Extensions).
    const plain = await outputs.newPage();
    await plain.addInitScript(() => {
      const original = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return /mpegurl/i.test(type) ? '' : original.call(this, type);
      };
    });
    // The player library is loaded only on the way without the browser's own HLS.
    let playerLoaded = false;
    plain.on('request', (request) => {
      if (/\/assets\/hls[-.]/.test(new URL(request.url()).pathname)) playerLoaded = true;
    });
    await plain.goto(`${program.url}/output/projector?token=${encodeURIComponent(token)}`);
    await playing(plain);
    assert.ok(playerLoaded, 'played with hls.js');
    await studio.locator('.camera-choice[data-feed-name="Siaran"] .camera-off').click();
    await plain.close();
    await projector.close();
    await studio.close();
  } finally {
    await hls.stop();
  }
});

test('the cameras section speaks Indonesian by default and English when the account does', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  assert.equal(await media.textContent('#media-feeds h2'), 'Feed & IP Camera');
  assert.equal(await media.textContent('#add-feed-form button[type="submit"]'), 'Tambah feed');
  await withAccountLanguage(program, 'en', async () => {
    await media.reload();
    assert.equal(await media.textContent('#media-feeds h2'), 'Feeds & IP cameras');
    assert.equal(await media.textContent('#add-feed-form button[type="submit"]'), 'Add feed');
    const studio = await openStudio(operator, program);
    assert.match(await studio.textContent('.camera-choice .camera-full'), /^Full screen$/);
    await studio.close();
  });
  await media.close();
});

test('deleting an IP camera that feeds use asks first, then leaves those feeds without a source', async () => {
  const media = await operator.newPage();
  await media.goto(`${program.url}/media/`);
  const dialogs = [];
  media.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    void dialog.accept();
  });
  await media.locator('.camera-list .feed-item[data-name="Kamera Mimbar"] .delete-camera').click();
  await media.waitForSelector('#media-notice >> text=IP Camera berhasil dihapus.');
  assert.equal(dialogs.length, 2, dialogs.join(' | '));
  assert.match(dialogs[1], /Mimbar/);
  await media.waitForSelector('.feed-item[data-name="Mimbar"] .source-missing');
  const feed = registry().feeds.find((entry) => entry.name === 'Mimbar');
  assert.equal(feed.enabled, false);
  assert.equal(feed.config.source_missing, true);
  assert.equal(await media.locator('.camera-list .feed-item[data-name="Kamera Mimbar"]').count(), 0);
  await media.close();
});

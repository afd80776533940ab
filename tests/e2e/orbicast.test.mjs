// A phone camera paired with the Studio: the Studio makes a code, a phone (a second browser context
// with a fake camera, opening the pairing link over the phone server's HTTPS) sends its video, and
// the Studio plays it. Then the phone's socket path is blocked and a new pairing still connects
// through the HTTP mailbox. Saved as a feed and sent live, the phone's picture reaches the projector
// from the Studio; after a Studio reload the phone pairs again by itself. A link without its key asks
// the phone to scan the QR code.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { FAKE_CAMERA_ARGS, island, openBrowser, openOutput, sleep, startProgram, watchErrors } from './harness.mjs';
import { createPairing, firstFrame, openPhoneStudio, openPhonePanel, studioVideo, videoFacts } from './orbicast_pages.mjs';

let program;
let browser;
let operator;
let studio;
let token;
let sentLive = null; // the pairing whose feed is on the projector
const errors = [];
const phones = [];

/** A phone: its own context (no cookies of the operator), trusting the local certificate by ignoring errors. */
async function newPhone({ blockSocket = false } = {}) {
  const phone = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 412, height: 860 }, isMobile: true });
  phones.push(phone);
  watchErrors(phone, errors);
  if (blockSocket) await phone.route('**/socket.io/**', (route) => route.abort());
  return phone;
}

/** The Studio's video of `code` plays real frames: its time grows and a frame is not black. */
async function assertPlays(page, selector) {
  await firstFrame(page, selector);
  const first = await videoFacts(page, selector);
  await sleep(700);
  const later = await videoFacts(page, selector);
  assert.ok(later.currentTime > first.currentTime, `the video stands still: ${JSON.stringify([first, later])}`);
  assert.ok(later.width > 0 && later.height > 0, JSON.stringify(later));
  assert.ok(later.brightness > 20, `the frame is black: ${JSON.stringify(later)}`);
}

before(async () => {
  program = await startProgram();
  ({ browser, operator } = await openBrowser(errors, { browserArgs: FAKE_CAMERA_ARGS, operator: { viewport: { width: 1366, height: 860 } }, outputs: false }));
  let context;
  ({ studio, context } = await openPhoneStudio(operator, program));
  token = context.output_token;
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test('the phone opened from the pairing link over HTTPS appears in the Studio', async () => {
  const pairing = await createPairing(studio);
  assert.match(pairing.code, /^\d{6}$/);
  const link = new URL(pairing.url);
  assert.equal(link.protocol, 'https:');
  assert.notEqual(link.port, '5443'); // the configured port of this run, not the default
  assert.ok(link.searchParams.get('key'), pairing.url);
  // The QR images of the panel are served to the signed-in Studio.
  for (const id of ['pairing-qr', 'certificate-android-qr', 'certificate-ios-qr']) {
    await studio.waitForFunction((tile) => document.querySelector(`#${tile} img`)?.naturalWidth > 0, id);
  }

  const phone = await newPhone();
  const sender = await phone.newPage();
  await sender.goto(pairing.url);
  assert.equal((await island(sender)).pairing_key_valid, true);
  await assertPlays(sender, '#sender-preview'); // the phone's own preview
  await assertPlays(studio, studioVideo(pairing.code));
  await sender.waitForSelector('#sender-status[data-status="connected"]');
  assert.equal(await studio.locator(`.phone-camera[data-code="${pairing.code}"]`).getAttribute('data-status'), 'connected');

  // The resolution choice and the camera switch keep the picture going to the Studio.
  await sender.selectOption('#resolution', '480');
  await sender.click('#switch-camera');
  await sleep(1500);
  await assertPlays(studio, studioVideo(pairing.code));
  sentLive = { pairing, sender };
});

const PROJECTOR_VIDEO = '.live-feed[data-feed-state="live"] video.feed-media.ready';

test('saved as a feed and sent live, the phone shows on the projector', async () => {
  assert.ok(sentLive, 'the first pairing connected');
  const { code } = sentLive.pairing;
  await studio.click(`.phone-camera[data-code="${code}"] .save-feed`);
  await studio.waitForFunction((c) => document.querySelector(`.phone-camera[data-code="${c}"] .save-feed`)?.disabled === true &&
    /Tersimpan|Saved/.test(document.querySelector(`.phone-camera[data-code="${c}"] .save-feed`).textContent), code);
  const outputs = await browser.newContext({ viewport: { width: 960, height: 540 } });
  watchErrors(outputs, errors);
  const projector = await openOutput(outputs, program, token);
  await studio.click('#phone-camera-panel header button'); // the phone keeps sending with the panel closed
  await studio.locator(`.camera-choice[data-feed-name="Kamera HP ${code}"] .camera-full`).click();
  await projector.waitForSelector(PROJECTOR_VIDEO, { timeout: 20000 });
  await assertPlays(projector, PROJECTOR_VIDEO);

  // The Studio reloads: it pairs with the saved phone again and the projector gets the picture back.
  await studio.reload();
  await studio.waitForSelector('#relay-status[data-status="live"]');
  await studio.waitForSelector(`.camera-choice[data-feed-name="Kamera HP ${code}"]`);
  await sentLive.sender.waitForSelector('#sender-status[data-status="connected"]', { timeout: 30000 });
  await projector.waitForSelector(PROJECTOR_VIDEO, { timeout: 30000 });
  await assertPlays(projector, PROJECTOR_VIDEO);
  await openPhonePanel(studio);
  await assertPlays(studio, studioVideo(code));
});

test('with the socket blocked a new pairing connects through the HTTP mailbox', async () => {
  await openPhonePanel(studio);
  const pairing = await createPairing(studio);
  const phone = await newPhone({ blockSocket: true });
  const sender = await phone.newPage();
  await sender.goto(pairing.url);
  await sender.waitForSelector('#sender-path'); // the page says it uses the fallback
  await assertPlays(studio, studioVideo(pairing.code));
  await sender.waitForSelector('#sender-status[data-status="connected"]');
  // The camera paired first, now further down the panel's list, keeps running beside the new one.
  if (sentLive) await assertPlays(studio, studioVideo(sentLive.pairing.code));
});

test('a link without its key asks the phone to scan the QR code in the Studio', async () => {
  await openPhonePanel(studio);
  const pairing = await createPairing(studio);
  const phone = await newPhone();
  const sender = await phone.newPage();
  const bare = new URL(pairing.url);
  bare.search = '';
  await sender.goto(bare.href);
  const notice = await sender.textContent('#sender-notice');
  assert.match(notice, /Pindai kode QR di Studio/);
  assert.equal(await sender.locator('#sender-preview').count(), 0); // no camera is opened
  // The certificate help names both downloads, by the configured main-server port.
  const withKey = await phone.newPage();
  await withKey.goto(pairing.url);
  const android = await withKey.getAttribute('#certificate-android', 'href');
  assert.equal(new URL(android).port, new URL(program.url).port);
  assert.match(await withKey.getAttribute('#certificate-ios', 'href'), /platform=ios$/);
});

test('no page logged an error', () => {
  // WebRTC through a closed context may log a failed ICE request; nothing else is expected.
  assert.deepEqual(errors.filter((line) => !/ERR_FAILED|net::ERR_INTERNET_DISCONNECTED|socket\.io/.test(line)), []);
});

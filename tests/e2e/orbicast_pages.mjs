// The Studio's phone camera panel and the phone's sender page, as the browser suite and the
// first-frame benchmark drive them.
import { island } from './harness.mjs';

/** The Studio in `context`, relay connected, with the phone camera panel open. */
export async function openPhoneStudio(context, program) {
  const studio = await context.newPage();
  await studio.goto(`${program.url}/studio`);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  await openPhonePanel(studio);
  return { studio, context: await island(studio) };
}

/** Opens the Studio's phone camera panel unless it is open. */
export async function openPhonePanel(studio) {
  if ((await studio.locator('#phone-camera-panel').count()) === 0) await studio.click('#phone-camera-button');
  await studio.waitForSelector('#phone-camera-panel');
}

/** Asks the Studio for a new code; resolves to the code and the pairing link its QR code shows. */
export async function createPairing(studio) {
  const before = await studio.evaluate(() => document.getElementById('pairing-code')?.textContent ?? '');
  await studio.click('#create-pairing');
  await studio.waitForFunction((old) => {
    const shown = document.getElementById('pairing-code')?.textContent ?? '';
    return shown !== '' && shown !== old;
  }, before);
  return studio.evaluate(() => ({
    code: document.getElementById('pairing-code').textContent,
    url: document.querySelector('#pairing-qr a').href,
    qr: document.querySelector('#pairing-qr img').src,
  }));
}

/** Facts of a playing video element: time, size and the mean brightness of one frame (0–255). */
export function videoFacts(page, selector) {
  return page.evaluate((sel) => {
    const video = document.querySelector(sel);
    if (!video) return null;
    const facts = { currentTime: video.currentTime, width: video.videoWidth, height: video.videoHeight, brightness: 0 };
    if (!facts.width) return facts;
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 36;
    const draw = canvas.getContext('2d', { willReadFrequently: true });
    draw.drawImage(video, 0, 0, canvas.width, canvas.height);
    const pixels = draw.getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0;
    for (let i = 0; i < pixels.length; i += 4) sum += (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
    facts.brightness = sum / (pixels.length / 4);
    return facts;
  }, selector);
}

/** The selector of the Studio's video of a paired phone. */
export const studioVideo = (code) => `.phone-camera-video[data-code="${code}"]`;

/** Waits until the video shows a first decoded frame; resolves to the wall-clock time it was seen. */
export async function firstFrame(page, selector, timeout = 30000) {
  await page.waitForFunction(
    (sel) => {
      const video = document.querySelector(sel);
      return !!video && video.videoWidth > 0 && video.currentTime > 0;
    },
    selector,
    { timeout, polling: 'raf' },
  );
  return Date.now();
}

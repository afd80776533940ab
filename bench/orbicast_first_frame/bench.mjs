// Phone camera to Studio: the time from opening the sender page (the pairing link, over the phone
// server's HTTPS) to the first frame of the phone's video in the Studio, five pairings, each with a
// fresh phone context. Anchor: the time from opening the same page to the first frame of the phone's
// own camera preview, which no pairing can beat. Prints both medians and their ratio.
import os from 'node:os';
import { FAKE_CAMERA_ARGS, launchBrowser, startProgram } from '../../tests/e2e/harness.mjs';
import { createPairing, firstFrame, openPhoneStudio, studioVideo } from '../../tests/e2e/orbicast_pages.mjs';

const RUNS = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const program = await startProgram();
const browser = await launchBrowser([...FAKE_CAMERA_ARGS, '--disable-renderer-backgrounding', '--disable-background-timer-throttling']);
try {
  const operator = await browser.newContext({ viewport: { width: 1366, height: 860 } });
  const { studio } = await openPhoneStudio(operator, program);
  const toStudio = [];
  const toPreview = [];
  for (let run = 0; run < RUNS; run++) {
    const pairing = await createPairing(studio);
    const phone = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 412, height: 860 }, isMobile: true });
    const sender = await phone.newPage();
    const opened = Date.now();
    await sender.goto(pairing.url);
    let preview, shown;
    try {
      [preview, shown] = await Promise.all([firstFrame(sender, '#sender-preview'), firstFrame(studio, studioVideo(pairing.code))]);
    } catch (error) {
      const phoneState = await sender.evaluate(() => document.getElementById('sender-status')?.dataset.status + ' path:' + !!document.getElementById('sender-path'));
      const studioState = await studio.evaluate(() => [...document.querySelectorAll('.phone-camera')].map((n) => { const v = n.querySelector('video'); const s = v.srcObject; return `${n.dataset.code}:${n.dataset.status} src:${!!s} tracks:${s ? s.getTracks().map((t) => t.readyState + '/' + t.muted).join(',') : ''} rs:${v.readyState} paused:${v.paused} t:${v.currentTime} w:${v.videoWidth} vis:${document.visibilityState}`; }).join(' | '));
      throw new Error(`run ${run} (${pairing.code}): phone ${phoneState}; studio ${studioState}; ${error.message}`);
    }
    toPreview.push(preview - opened);
    toStudio.push(shown - opened);
    await phone.close();
  }
  const studioMs = median(toStudio);
  const previewMs = median(toPreview);
  console.log(`orbicast first frame, median of ${RUNS} pairings (load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')})`);
  console.log(`  sender page opened → first frame in the Studio: ${studioMs} ms  (runs: ${toStudio.join(', ')})`);
  console.log(`  sender page opened → first frame of its own preview (anchor): ${previewMs} ms  (runs: ${toPreview.join(', ')})`);
  console.log(`  ratio ${(studioMs / previewMs).toFixed(2)}`);
} finally {
  await browser.close();
  await program.stop();
}

// Click to paint: 200 slide changes from a click in the Studio to the animation frame in which the
// projector paints the new text, both pages in one Chromium and one browser context, both
// timestamps on the browser's clock (performance.timeOrigin + the event's time), reported through
// an exposed binding. Prints p50 and p99 against one 60 Hz frame; the target is p99 ≤ 3 frames.
import { island, launchBrowser, startProgram } from '../../tests/e2e/harness.mjs';

const CHANGES = 200;
const FRAME_MS = 1000 / 60;
const TARGET_FRAMES = 3;

const program = await startProgram();
const browser = await launchBrowser(['--disable-renderer-backgrounding', '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows']);
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const clicks = [];
  const paints = [];
  let wake = () => {};
  await context.exposeBinding('benchClick', (_source, at) => clicks.push(at));
  await context.exposeBinding('benchPaint', (_source, detail) => {
    paints.push(detail);
    wake();
  });
  await context.addInitScript(() => {
    document.addEventListener('click', (event) => window.benchClick(performance.timeOrigin + event.timeStamp), true);
    window.addEventListener('vesperon:drawn', (event) => window.benchPaint(event.detail));
  });

  const studio = await context.newPage();
  await studio.goto(`${program.url}/studio`);
  const { playlists } = await island(studio);
  await studio.goto(`${program.url}/studio?playlist_id=${playlists[0].id}`);
  const { output_token: token, schedule_items: order } = await island(studio);
  await studio.waitForSelector('#relay-status[data-status="live"]');
  const projector = await context.newPage();
  await projector.goto(`${program.url}/output/projector?token=${encodeURIComponent(token)}`);
  await projector.waitForFunction(() => document.getElementById('app').dataset.link === 'live');
  await studio.bringToFront();

  const slides = order[0].slides.length;
  const latencies = [];
  for (let i = 0; i < CHANGES; i++) {
    const index = i % slides;
    const before = paints.length;
    const painted = new Promise((resolve) => {
      wake = () => paints.length > before && resolve();
    });
    await studio.click(`.slide-card[data-index="${index}"]`);
    await Promise.race([painted, new Promise((_, reject) => setTimeout(() => reject(new Error(`no paint for change ${i}`)), 5000))]);
    latencies.push(paints[paints.length - 1].at - clicks[clicks.length - 1]);
  }
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies[Math.min(latencies.length - 1, Math.ceil(q * latencies.length) - 1)];
  const p50 = pick(0.5);
  const p99 = pick(0.99);
  const frames = (ms) => (ms / FRAME_MS).toFixed(2);
  console.log(`click to paint, ${CHANGES} slide changes (Studio click → projector paint, one browser clock)`);
  console.log(`  p50 ${p50.toFixed(1)} ms = ${frames(p50)} frames of 60 Hz`);
  console.log(`  p99 ${p99.toFixed(1)} ms = ${frames(p99)} frames of 60 Hz (target ≤ ${TARGET_FRAMES} frames: ${p99 <= TARGET_FRAMES * FRAME_MS ? 'met' : 'MISSED'})`);
  console.log(`  max ${latencies[latencies.length - 1].toFixed(1)} ms`);
} finally {
  await browser.close();
  await program.stop();
}

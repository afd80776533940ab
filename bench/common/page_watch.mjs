// What the page benchmarks measure in the browser, on its own clock: when the first rows of
// `rowSelector` are on screen (benchFirstRows), when they are there and the element `loadingId` is
// gone (benchAllRows; only with a loadingId), and for every input into `searchId` the time to the
// animation frame that shows the change it made (benchKeys) and whether that frame is the first one
// after the input (benchFirstFrame). The time includes the wait for the next frame, which the page
// cannot shorten (up to a frame whatever the page does); the first-frame count is the page's own
// share: a keystroke whose list is not in the very next frame cost the operator a frame.
export function watchRowsAndKeystrokes(context, { rowSelector, searchId, loadingId = null }) {
  return context.addInitScript(({ rowSelector, searchId, loadingId }) => {
    window.benchFirstRows = null;
    window.benchAllRows = null;
    window.benchKeys = [];
    window.benchFirstFrame = [];
    let pending = null;
    new MutationObserver(() => {
      if (window.benchFirstRows === null && document.querySelector(rowSelector)) {
        requestAnimationFrame(() => (window.benchFirstRows = performance.now()));
      }
      if (loadingId && window.benchAllRows === null && document.querySelector(rowSelector) && !document.getElementById(loadingId)) {
        requestAnimationFrame(() => (window.benchAllRows = performance.now()));
      }
      if (pending !== null) {
        const input = pending;
        pending = null;
        requestAnimationFrame((frame) => {
          window.benchKeys.push(frame - input.stamp);
          // Callbacks of one frame get one timestamp: equal means the change made the next frame.
          window.benchFirstFrame.push(frame === input.nextFrame);
        });
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
    document.addEventListener('input', (event) => {
      if (event.target?.id !== searchId) return;
      // Asked before the page's own handler runs, so this callback is the first of the next frame.
      const input = { stamp: event.timeStamp, nextFrame: null };
      requestAnimationFrame((frame) => (input.nextFrame = frame));
      pending = input;
    }, true);
  }, { rowSelector, searchId, loadingId });
}

// The keystroke figures of a page as printed by the page benchmarks: time to the frame that shows
// the filtered list (p50, p99; it includes the wait for the next frame), and the keystrokes whose
// list was in the first frame after them (the target: at least 99 %, "within one frame at p99").
export async function keystrokeReport(page, percentile, frameMs) {
  const { keys, first } = await page.evaluate(() => ({ keys: window.benchKeys, first: window.benchFirstFrame }));
  const p50 = percentile(keys, 50);
  const p99 = percentile(keys, 99);
  const inFirst = first.filter(Boolean).length;
  const share = (100 * inFirst) / Math.max(1, first.length);
  return [
    `keystroke to filtered list (${keys.length} keystrokes): p50 ${p50.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms = ${(p99 / frameMs).toFixed(2)}x the ${frameMs} ms frame (the time includes the wait for the next frame)`,
    `keystrokes whose filtered list was in the first frame after them: ${inFirst} of ${first.length} (${share.toFixed(1)} %; target at least 99 %: ${share >= 99 ? 'met' : 'NOT met'})`,
  ].join('\n');
}

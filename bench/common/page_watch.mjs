// What the page benchmarks measure in the browser, on its own clock: when the first rows of
// `rowSelector` are on screen (benchFirstRows), when they are there and the element `loadingId` is
// gone (benchAllRows; only with a loadingId), and for every input into `searchId` the time to the
// animation frame that shows the change it made (benchKeys).
export function watchRowsAndKeystrokes(context, { rowSelector, searchId, loadingId = null }) {
  return context.addInitScript(({ rowSelector, searchId, loadingId }) => {
    window.benchFirstRows = null;
    window.benchAllRows = null;
    window.benchKeys = [];
    let pending = null;
    new MutationObserver(() => {
      if (window.benchFirstRows === null && document.querySelector(rowSelector)) {
        requestAnimationFrame(() => (window.benchFirstRows = performance.now()));
      }
      if (loadingId && window.benchAllRows === null && document.querySelector(rowSelector) && !document.getElementById(loadingId)) {
        requestAnimationFrame(() => (window.benchAllRows = performance.now()));
      }
      if (pending !== null) {
        const stamp = pending;
        pending = null;
        requestAnimationFrame((frame) => window.benchKeys.push(frame - stamp));
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
    document.addEventListener('input', (event) => {
      if (event.target?.id === searchId) pending = event.timeStamp;
    }, true);
  }, { rowSelector, searchId, loadingId });
}

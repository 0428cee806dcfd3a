// What went wrong in the page while a test ran: console errors, uncaught exceptions, requests
// that failed and answers with an error status. The service answers a failed operation with
// 200 and an error text, so any 4xx or 5xx is a fault of the page or the program.

// Requests the page itself gave up: the event stream, which a reload or the end of the test cuts
// off, and images whose tile went away before they arrived (a source forgotten, a page turned).
// An image the server refused still shows up through its error status.
const abandoned = (r) =>
  r.failure()?.errorText === 'net::ERR_ABORTED' &&
  (new URL(r.url()).pathname === '/events' || r.resourceType() === 'image');

/** Starts collecting PAGE's problems; `take()` returns those seen since the last call. */
export function watchPage(page) {
  let problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()} (${m.location().url || 'page'})`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('requestfailed', (r) => {
    if (!abandoned(r)) problems.push(`request failed: ${r.method()} ${r.url()} (${r.failure()?.errorText ?? 'failed'})`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  return {
    take() {
      const seen = problems;
      problems = [];
      return seen;
    },
  };
}

/** Waits until every image in the page has loaded or failed, so that their errors are in. */
export async function imagesSettled(page) {
  await page.waitForFunction(() => [...document.images].every((img) => img.complete));
}

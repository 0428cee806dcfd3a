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
  // A navigation of the top document (a test's goto or reload) aborts the calls the old document
  // still had in flight. Each request remembers how many navigations had started before it, so
  // an abort after a later navigation began is that navigation's doing and nothing else is.
  let navigations = 0;
  const startedAfter = new WeakMap();
  page.on('request', (r) => {
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) navigations += 1;
    startedAfter.set(r, navigations);
  });
  const cutByNavigation = (r) =>
    r.failure()?.errorText === 'net::ERR_ABORTED' && startedAfter.has(r) && startedAfter.get(r) < navigations;
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()} (${m.location().url || 'page'})`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('requestfailed', (r) => {
    if (!abandoned(r) && !cutByNavigation(r))
      problems.push(`request failed: ${r.method()} ${r.url()} (${r.failure()?.errorText ?? 'failed'})`);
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

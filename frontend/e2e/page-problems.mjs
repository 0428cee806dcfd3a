// What went wrong in the page while a test ran: console errors, uncaught exceptions, requests
// that failed and answers with an error status. The service answers a failed operation with
// 200 and an error text, so any 4xx or 5xx is a fault of the page or the program.

// Requests the page itself gave up: the event stream, which a reload or the end of the test cuts
// off, and images whose tile went away before they arrived (a source forgotten, a page turned).
// An image the server refused still shows up through its error status.
const abandoned = (url, type) => new URL(url).pathname === '/events' || type === 'Image';

/**
 * Starts collecting PAGE's problems; `take()` returns those seen since the last call.
 *
 * A navigation of the top document (a test's goto or reload) aborts the calls that the old
 * document still had in flight, including those it began while the navigation was pending.
 * Chromium names each document by a loader id and says which document issued each request, so an
 * aborted call counts as a problem only when the document that issued it is still the one shown.
 */
export async function watchPage(page) {
  let problems = [];
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Page.enable');
  let shown = (await cdp.send('Page.getFrameTree')).frameTree.frame.loaderId;
  const issued = new Map();
  let aborted = [];
  cdp.on('Page.frameNavigated', ({ frame }) => {
    if (!frame.parentId) shown = frame.loaderId;
  });
  cdp.on('Network.requestWillBeSent', (e) =>
    issued.set(e.requestId, { document: e.loaderId, url: e.request.url, method: e.request.method }),
  );
  cdp.on('Network.loadingFinished', (e) => issued.delete(e.requestId));
  // Chromium ends an answer without content (204) as an abort; it is a finished request.
  cdp.on('Network.responseReceived', (e) => {
    if (e.response.status === 204) issued.delete(e.requestId);
  });
  cdp.on('Network.loadingFailed', (e) => {
    const request = issued.get(e.requestId);
    issued.delete(e.requestId);
    if (!request || e.errorText !== 'net::ERR_ABORTED' || abandoned(request.url, e.type)) return;
    aborted.push({ ...request, text: `request failed: ${request.method} ${request.url} (${e.errorText})` });
  });
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()} (${m.location().url || 'page'})`);
  });
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  // Aborted requests are judged above, by the document that issued them.
  page.on('requestfailed', (r) => {
    if (r.failure()?.errorText !== 'net::ERR_ABORTED')
      problems.push(`request failed: ${r.method()} ${r.url()} (${r.failure()?.errorText ?? 'failed'})`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  return {
    take() {
      const seen = [...problems, ...aborted.filter((a) => a.document === shown).map((a) => a.text)];
      problems = [];
      aborted = [];
      return seen;
    },
  };
}

/** Waits until every image in the page has loaded or failed, so that their errors are in. */
export async function imagesSettled(page) {
  await page.waitForFunction(() => [...document.images].every((img) => img.complete));
}

// The page-problem watcher itself, on a small local page: a call cut off by the test's own
// navigation is not a problem, any other aborted call is, and an answer without content is none.
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './harness.mjs';
import { watchPage } from './page-problems.mjs';

let server;
let origin;
let browser;
const held = [];

before(async () => {
  server = createServer((req, res) => {
    if (req.url === '/slow') return void held.push(res); // answered only when the test ends
    if (req.url === '/empty') return void res.writeHead(204).end();
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>t</title><p>page</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  for (const res of held) res.destroy();
  await browser?.close();
  await new Promise((r) => server.close(r));
});

async function watched() {
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  return { page, problems: await watchPage(page) };
}

// Starts a call that the server never answers and resolves once the server holds it.
async function pending(page) {
  const count = held.length;
  await page.evaluate(() => {
    window.controller = new AbortController();
    fetch('/slow', { method: 'POST', signal: window.controller.signal }).catch(() => {});
  });
  while (held.length === count) await new Promise((r) => setTimeout(r, 10));
}

test('a call cut off by a reload or by leaving the page is not a problem', async () => {
  for (const leave of [(page) => page.reload(), (page) => page.goto('about:blank')]) {
    const { page, problems } = await watched();
    await pending(page);
    await leave(page);
    assert.deepEqual(problems.take(), []);
    await page.close();
  }
});

test('a call the page aborts by itself is a problem', async () => {
  const { page, problems } = await watched();
  await pending(page);
  await page.evaluate(() => window.controller.abort());
  await page.waitForTimeout(200);
  const seen = problems.take();
  assert.equal(seen.length, 1);
  assert.match(seen[0], /^request failed: POST .*\/slow \(net::ERR_ABORTED\)$/);
  await page.close();
});

test('an answer without content is not a problem', async () => {
  const { page, problems } = await watched();
  assert.equal(await page.evaluate(async () => (await fetch('/empty', { method: 'POST' })).status), 204);
  assert.deepEqual(problems.take(), []);
  await page.close();
});

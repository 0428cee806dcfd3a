// End-to-end: the real `ondalux --serve` on a fresh data directory, driven through Debian's
// Chromium. Run with `npm run e2e` after building (ONDALUX_PROGRAM overrides the program path).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const program = process.env.ONDALUX_PROGRAM ?? resolve(here, '../../build/default/ondalux');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

let server;
let dataDir;
let address;
let browser;

function startServer() {
  return new Promise((resolveStart, reject) => {
    const child = spawn(program, ['--serve'], {
      env: { ...process.env, ONDALUX_DATA_DIR: dataDir },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`ondalux --serve ended with status ${code}`)));
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^Ondalux is serving at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})$/.exec(line);
      if (!m) reject(new Error(`unexpected first line: ${line}`));
      else resolveStart({ child, url: m[1] });
    });
  });
}

before(async () => {
  assert.ok(existsSync(program), `build the program first: ${program} is missing`);
  dataDir = mkdtempSync(join(tmpdir(), 'ondalux-e2e-'));
  const started = await startServer();
  server = started.child;
  address = started.url;
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: chromiumPath, args, headless: true });
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('the start address opens the page with the product name and the job list', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));

  await page.goto(address);
  // The token was exchanged for a cookie and the address bar no longer shows it.
  assert.equal(new URL(page.url()).search, '');
  await page.getByRole('heading', { name: 'Ondalux', level: 1 }).waitFor();
  await page.getByRole('heading', { name: 'Jobs' }).waitFor();
  await page.getByTestId('jobs-empty').waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test('a backup asked for from the page is answered in the page dialog', async () => {
  const page = await browser.newPage();
  await page.goto(address);
  await page.getByTestId('jobs-empty').waitFor();

  // No control of this first page calls Backup yet: call it over the page's own session.
  const call = page.evaluate(async () => {
    const r = await fetch('/rpc/Library/Backup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Ondalux-Call': '1' },
      body: '[]',
    });
    return r.json();
  });
  const dialog = page.getByRole('dialog', { name: 'Back up your catalog' });
  await dialog.waitFor();
  const nameField = dialog.getByLabel('File name');
  assert.equal(await nameField.inputValue(), 'ondalux-library.sqlite3');

  // Climb from the starting folder to the top of the file system, walk down to the data
  // directory and save there.
  const shownFolder = () => dialog.locator('.dialog-path .mono').textContent();
  while ((await shownFolder()) !== '/') {
    const before = await shownFolder();
    await dialog.getByRole('button', { name: 'Up', exact: true }).click();
    await page.waitForFunction((f) => document.querySelector('.dialog-path .mono')?.textContent !== f, before);
  }
  let folder = '';
  for (const part of dataDir.split('/').filter(Boolean)) {
    await dialog.getByRole('button', { name: `${part}/`, exact: true }).click();
    folder += `/${part}`;
    await page.waitForFunction((f) => document.querySelector('.dialog-path .mono')?.textContent === f, folder);
  }
  await nameField.fill('from-the-page.sqlite3');
  await dialog.getByRole('button', { name: 'Save' }).click();
  const target = join(dataDir, 'from-the-page.sqlite3');
  assert.deepEqual(await call, { result: null });
  assert.ok(existsSync(target));
  await dialog.waitFor({ state: 'detached' });
  await page.close();
});

// What the end-to-end tests share: the real `ondalux --serve` on a data directory, Debian's
// Chromium, sample photo files, outside calls to the service and the in-page file dialog.
import { spawn } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

import { after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';

import { chromium } from 'playwright-core';

import { watchPage } from './page-problems.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const program = process.env.ONDALUX_PROGRAM ?? resolve(here, '../../build/default/ondalux');
// The shared test photos lie beside the clone, as for the C++ tests.
export const samples = process.env.PHOTOS ?? resolve(here, '../../../shared/photos');
export const shots = resolve(here, '../e2e-shots');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

/**
 * Starts `ondalux --serve` (or EXECUTABLE, a test program serving the same way) on DATA_DIR, or
 * with ENV as its whole environment; resolves once it printed its address.
 */
export function startServer(dataDir, env = { ...process.env, ONDALUX_DATA_DIR: dataDir }, executable = program) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(executable, ['--serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`ondalux --serve ended with status ${code}`)));
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^Ondalux is serving at (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/.exec(line);
      if (!m) reject(new Error(`unexpected first line: ${line}`));
      else resolveStart({ child, url: `${m[1]}/?token=${m[2]}`, origin: m[1], token: m[2] });
    });
  });
}

/** Ends the server CHILD and waits for it. */
export async function stopServer(child) {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

export function launchBrowser() {
  const args = [
    '--headless',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath, args, headless: true });
}

/** Calls an operation from outside the page, as another client of the same service. */
export async function rpc(server, name, args = []) {
  const r = await fetch(`${server.origin}/rpc/Library/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}`, 'X-Ondalux-Call': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await r.json();
  if (body.error) throw new Error(body.error);
  return body.result;
}

/** The pixels of LOCATOR's screenshot as the page decodes them: WIDTH, HEIGHT, DATA (the RGBA bytes
 *  row by row) and at(x, y), the [r, g, b] of one pixel. */
export async function screenshotPixels(locator) {
  const png = await locator.screenshot();
  const { width, height, rgba } = await locator.page().evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    // In slices: spreading the whole array would overflow the call's argument list.
    let bytes = '';
    for (let i = 0; i < d.length; i += 0x8000) bytes += String.fromCharCode(...d.subarray(i, i + 0x8000));
    return { width: c.width, height: c.height, rgba: btoa(bytes) };
  }, png.toString('base64'));
  const data = Buffer.from(rgba, 'base64');
  const at = (x, y) => [...data.subarray((y * width + x) * 4, (y * width + x) * 4 + 3)];
  return { width, height, data, at };
}

// Distinct JPEG files from one sample: a comment segment after the start marker changes the
// bytes (and so the digest) without changing the picture.
export function jpegVariant(base, n) {
  const comment = Buffer.from(`ondalux test photo ${n}`);
  const segment = Buffer.alloc(4);
  segment.writeUInt16BE(0xfffe, 0);
  segment.writeUInt16BE(comment.length + 2, 2);
  return Buffer.concat([base.subarray(0, 2), segment, comment, base.subarray(2)]);
}

/** Shows FOLDER in PAGE's in-page file dialog by typing its location; returns the dialog. */
export async function chooseInDialog(page, folder) {
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByLabel('Location').fill(folder);
  await dialog.getByRole('button', { name: 'Go', exact: true }).click();
  await page.waitForFunction(
    (f) => document.querySelector('.dialog-entries')?.getAttribute('data-folder') === f,
    folder,
  );
  return dialog;
}

/**
 * Registers the hooks of one test file: a fresh data directory named after PREFIX, the
 * program (or EXECUTABLE) serving it and a browser page on 1280 × HEIGHT; every test fails on
 * the page's problems. PREPARE(dataDir) runs before the server starts; with SERVE false no
 * server starts (`serve` starts them). READY(live) runs once all is up, before the first test;
 * TEARDOWN(live) after the servers stopped, before the data directory goes.
 */
export function session(
  prefix,
  {
    timeout = 20000,
    height = 800,
    prepare,
    ready,
    teardown,
    serve = true,
    checkProgram = true,
    executable = program,
  } = {},
) {
  const live = { servers: [] };
  live.serve = async (dataDir = live.dataDir, env = undefined) => {
    const s = await startServer(dataDir, env, executable);
    live.servers.push(s);
    return s;
  };
  let problems;
  before(async () => {
    if (checkProgram) assert.ok(existsSync(executable), `build the program first: ${executable} is missing`);
    mkdirSync(shots, { recursive: true });
    live.dataDir = mkdtempSync(join(tmpdir(), prefix));
    await prepare?.(live.dataDir);
    if (serve) live.server = await live.serve();
    live.browser = await launchBrowser();
    live.page = await live.browser.newPage({ viewport: { width: 1280, height } });
    live.page.setDefaultTimeout(timeout);
    problems = await watchPage(live.page);
    await ready?.(live);
  });
  afterEach(() => {
    assert.deepEqual(problems.take(), []);
  });
  after(async () => {
    await live.browser?.close();
    for (const s of live.servers) await stopServer(s.child);
    await teardown?.(live);
    if (live.dataDir) rmSync(live.dataDir, { recursive: true, force: true });
  });
  return live;
}

/**
 * Fills FOLDER with the sample photos and then VARIANTS distinct copies of rocket.jpg named by
 * NAME(i); returns how many files it wrote.
 */
export function samplePhotos(folder, variants = 0, name = (i) => `variant-${i}.jpg`) {
  mkdirSync(folder, { recursive: true });
  let count = 0;
  for (const file of readdirSync(samples).filter((n) => /\.(png|jpe?g)$/i.test(n))) {
    copyFileSync(join(samples, file), join(folder, file));
    count++;
  }
  const base = readFileSync(join(samples, 'rocket.jpg'));
  for (let i = 1; i <= variants; i++, count++) writeFileSync(join(folder, name(i)), jpegVariant(base, i));
  return count;
}

/**
 * Imports FOLDER from the empty library's button through the in-page dialog and waits for the
 * notice: of COUNT photos without issues, or of any import when COUNT is not given.
 */
export async function importFolder(page, folder, count) {
  await page.getByRole('button', { name: 'Choose a folder' }).click();
  const dialog = await chooseInDialog(page, folder);
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  const notice = count === undefined ? /^Import completed/ : `Import completed (${count} processed, 0 issues).`;
  await page.getByTestId('notice-job').getByText(notice).waitFor();
}

/** Waits until no job of SERVER runs and returns the newest one. */
export async function settled(server) {
  for (;;) {
    const [job] = await rpc(server, 'Jobs');
    if (job && job.state !== 'running') return job;
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits until job ID of SERVER has ended and returns its record. */
export async function ended(server, id) {
  for (;;) {
    const job = (await rpc(server, 'Jobs')).find((j) => j.id === id);
    if (job && job.state !== 'running') return job;
    await new Promise((r) => setTimeout(r, 50));
  }
}

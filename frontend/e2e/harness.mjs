// What the end-to-end tests share: the real `ondalux --serve` on a data directory, Debian's
// Chromium, sample photo files, outside calls to the service and the in-page file dialog.
import { spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const program = process.env.ONDALUX_PROGRAM ?? resolve(here, '../../build/default/ondalux');
export const samples = process.env.PHOTOS ?? '/work/shared/photos';
export const shots = resolve(here, '../e2e-shots');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

/** Starts `ondalux --serve` on DATA_DIR; resolves once it printed its address. */
export function startServer(dataDir) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(program, ['--serve'], {
      env: { ...process.env, ONDALUX_DATA_DIR: dataDir },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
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
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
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
  await page.waitForFunction((f) => document.querySelector('.dialog-entries')?.getAttribute('data-folder') === f, folder);
  return dialog;
}

// End-to-end: the photos of one category exported through the page into a folder chosen in
// the in-page dialog, then checked on disk byte for byte.
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, jpegVariant, launchBrowser, program, rpc, samples, shots, startServer, stopServer } from './harness.mjs';
import { watchPage } from './page-problems.mjs';

let server;
let dataDir;
let browser;
let page;
let problems;

before(async () => {
  assert.ok(existsSync(program), `build the program first: ${program} is missing`);
  mkdirSync(shots, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'ondalux-e2e-export-'));
  server = await startServer(dataDir);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(20000);
  problems = watchPage(page);
});

afterEach(() => {
  assert.deepEqual(problems.take(), []);
});

after(async () => {
  await browser?.close();
  await stopServer(server?.child);
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const call = (name, args = []) => rpc(server, name, args);
const digest = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

/** Waits until job ID is no longer running and returns its record. */
async function finished(id) {
  for (;;) {
    const job = (await call('Jobs')).find((j) => j.id === id);
    if (job && job.state !== 'running') return job;
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('all matches of a category are exported into a folder chosen in the page', async () => {
  const photos = join(dataDir, 'Pictures', 'Trip');
  mkdirSync(photos, { recursive: true });
  for (const name of readdirSync(samples).filter((n) => /\.(png|jpe?g)$/i.test(n))) copyFileSync(join(samples, name), join(photos, name));
  const base = readFileSync(join(samples, 'rocket.jpg'));
  for (let i = 1; i <= 4; i++) writeFileSync(join(photos, `rocket's #${i}.jpg`), jpegVariant(base, i));
  const destination = join(dataDir, 'Copies');
  mkdirSync(destination);

  // Photos, a model and a category that takes every photo the defaults leave.
  await page.goto(server.url);
  await page.getByRole('button', { name: 'Choose a folder' }).click();
  await (await chooseInDialog(page, photos)).getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByTestId('notice-job').getByText(/^Import completed/).waitFor();
  assert.equal((await finished((await call('InstallDemoModel')).id)).state, 'completed');
  await call('SaveCategory', [{ name: 'Holiday & Friends', query: 'holiday photos', clip: 2, siglip: 2 }]);
  assert.equal((await finished((await call('Reindex')).id)).state, 'completed');
  const category = (await call('Categories')).find((c) => c.name === 'Holiday & Friends');
  assert.ok(category.count > 0, 'the catch-all category holds photos');
  const members = (await call('Browse', [{ category: category.id, limit: 200 }])).photos;
  assert.equal(members.length, category.count);

  await page.reload();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: /^Holiday & Friends/ }).click();
  await page.getByRole('heading', { level: 1, name: 'Holiday & Friends' }).waitFor();
  await page.getByRole('button', { name: 'Export all matches' }).click();
  const folderDialog = await chooseInDialog(page, destination);
  assert.equal(await folderDialog.getByRole('heading').textContent(), 'Choose where to place organized copies');
  await folderDialog.getByRole('button', { name: 'Choose', exact: true }).click();

  const exportFolder = join(destination, 'Ondalux Export');
  const confirm = page.getByRole('dialog');
  const n = category.count;
  await confirm.getByRole('heading', { name: `Export ${n} ${n === 1 ? 'copy' : 'copies'}?` }).waitFor();
  await confirm.getByText(` to ${exportFolder}. Existing files are never overwritten.`, { exact: false }).waitFor();
  assert.match(await confirm.getByRole('list', { name: 'Destination folders' }).textContent(), new RegExp(`Holiday & Friends\\s*${n}`));
  await page.screenshot({ path: join(shots, 'export-confirm.png') });
  await confirm.getByRole('button', { name: 'Copy photos' }).click();
  await page
    .getByTestId('notice-job')
    .getByText(`Copy export completed (${n} processed, 0 issues). Copies ready in ${exportFolder}`)
    .waitFor();

  const folder = join(exportFolder, 'Holiday & Friends');
  assert.deepEqual(readdirSync(folder).sort(), members.map((p) => p.name).sort());
  for (const p of members) {
    assert.equal(digest(join(folder, p.name)), digest(join(photos, p.name)), p.name);
    assert.equal(statSync(join(folder, p.name)).mode & 0o777, 0o600);
  }
  assert.equal(statSync(exportFolder).mode & 0o777, 0o700);
});

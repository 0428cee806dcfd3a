// End-to-end: the photos of one category exported through the page into a folder chosen in
// the in-page dialog, then checked on disk byte for byte.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, ended, importFolder, rpc, samplePhotos, session, shots } from './harness.mjs';

let page;
let server;
let dataDir;
session('ondalux-e2e-export-', { ready: (live) => ({ page, server, dataDir } = live) });

const call = (name, args = []) => rpc(server, name, args);
const digest = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const finished = (id) => ended(server, id);

test('all matches of a category are exported into a folder chosen in the page', async () => {
  const photos = join(dataDir, 'Pictures', 'Trip');
  samplePhotos(photos, 4, (i) => `rocket's #${i}.jpg`);
  const destination = join(dataDir, 'Copies');
  mkdirSync(destination);

  // Photos, a model and a category that takes every photo the defaults leave.
  await page.goto(server.url);
  await importFolder(page, photos);
  assert.equal((await finished((await call('InstallDemoModel')).id)).state, 'completed');
  await call('SaveCategory', [{ name: 'Holiday & Friends', query: 'holiday photos', clip: 2, siglip: 2 }]);
  assert.equal((await finished((await call('Reindex')).id)).state, 'completed');
  const category = (await call('Categories')).find((c) => c.name === 'Holiday & Friends');
  assert.ok(category.count > 0, 'the catch-all category holds photos');
  const members = (await call('Browse', [{ category: category.id, limit: 200 }])).photos;
  assert.equal(members.length, category.count);

  await page.reload();
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('button', { name: /^Holiday & Friends/ })
    .click();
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
  assert.match(
    await confirm.getByRole('list', { name: 'Destination folders' }).textContent(),
    new RegExp(`Holiday & Friends\\s*${n}`),
  );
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

// End-to-end: a folder staged in the Categorize view is previewed, run with the generated
// CLIP-shaped pack, followed to completion, and its report and photos are opened.
import { existsSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, program, rpc, samplePhotos, session, shots } from './harness.mjs';

const pack = process.env.ONDALUX_PACK ?? resolve(dirname(program), 'test-packs/clip.zip');

before(() => assert.ok(existsSync(pack), `build the test packs first: ${pack} is missing`));
let page;
let server;
let dataDir;
session('ondalux-e2e-runs-', { timeout: 30000, ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const sidebar = () => page.getByRole('navigation', { name: 'Main' });

test('a staged folder is previewed, categorized, reported and its photos shown', async () => {
  const photos = join(dataDir, 'Pictures', 'Run');
  const count = samplePhotos(photos, 5);

  await page.goto(server.url);
  // The pack goes in through the page's own dialog; a catch-all rule gives every photo a category.
  await sidebar().getByRole('button', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Local models' });
  await panel.getByRole('button', { name: 'Import signed pack…' }).click();
  let dialog = await chooseInDialog(page, dirname(pack));
  await dialog.getByRole('button', { name: basename(pack), exact: true }).click();
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  await sidebar().getByText('Active model:', { exact: false }).waitFor();
  await rpc(server, 'SaveCategory', [{ name: 'Anything', query: 'a photo', clip: 2, siglip: 2 }]);

  await sidebar().getByRole('button', { name: 'Categorize', exact: true }).click();
  await page.getByText('Drop folders or photos here to stage them for preview.').waitFor();
  await page.getByRole('button', { name: 'Choose folder' }).click();
  dialog = await chooseInDialog(page, photos);
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByRole('list', { name: 'Staged sources' }).getByText(photos).waitFor();

  await page.getByRole('button', { name: 'Preview', exact: true }).click();
  const preview = page.getByRole('region', { name: 'Preview' });
  await preview.getByText('Unique photos').waitFor();
  assert.equal(await preview.locator('dd').first().textContent(), String(count));
  await shot('30-categorize-preview');

  await preview.getByRole('button', { name: 'Start Categorization' }).click();
  await page.getByRole('heading', { name: 'Completed', exact: true }).waitFor();
  await page.getByText(`Completed: ${count} of ${count} photos processed`).waitFor();
  const runs = await rpc(server, 'CategorizeRuns');
  assert.equal(runs.length, 1);
  const report = await rpc(server, 'CategorizeReport', [runs[0].id]);
  assert.equal(report.counts.categorized, count);
  assert.equal(report.counts.pending, 0);
  await page.getByRole('region', { name: 'Categories in this run' }).waitFor();
  await shot('31-run-report');

  await page.getByRole('button', { name: `Review ${count} categorized photos` }).click();
  await page.getByRole('heading', { level: 1, name: 'Run results' }).waitFor();
  await page.getByText(`${count} photos`, { exact: true }).waitFor();
  assert.equal(await page.locator('.grid .tile-body').count(), count);
  assert.equal(await page.getByRole('button', { name: 'Export matching copies…' }).count(), 1);
  await shot('32-run-photos');

  await page.getByRole('button', { name: 'Run results' }).click();
  await page.getByRole('heading', { name: 'Completed', exact: true }).waitFor();
});

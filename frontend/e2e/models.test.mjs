// End-to-end: a model pack installed through the page's own file dialog becomes the active
// model, and indexing from the set-up banner gives every ready photo a vector. ONDALUX_PACK
// names the generated CLIP-shaped pack archive (the build writes it under test-packs/).
import { existsSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, importFolder, program, rpc, samplePhotos, session, shots } from './harness.mjs';

const pack = process.env.ONDALUX_PACK ?? resolve(dirname(program), 'test-packs/clip.zip');
const CLIP = 'CLIP ViT-L/14 DataComp.XL';


before(() => assert.ok(existsSync(pack), `build the test packs first: ${pack} is missing`));
let page;
let server;
let dataDir;
session('ondalux-e2e-models-', { ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const banner = (name) => page.getByRole('region', { name });
const sidebar = () => page.getByRole('navigation', { name: 'Main' });

test('a pack imported through the page becomes active and indexing covers every ready photo', async () => {
  const photos = join(dataDir, 'Pictures', 'Colours');
  const count = samplePhotos(photos, 7);

  await page.goto(server.url);
  await importFolder(page, photos, count);

  // No model yet: the banner offers set-up and the sidebar says so.
  await banner('Set up semantic search').getByText('Install CLIP once to categorize and search these photos.', { exact: false }).waitFor();
  await sidebar().getByText('No model selected').waitFor();
  await shot('20-setup-banner');

  await banner('Set up semantic search').getByRole('button', { name: 'Model options' }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  const panel = page.getByRole('region', { name: 'Local models' });
  await panel.getByText(CLIP, { exact: true }).waitFor();
  await shot('21-local-models-empty');

  // The in-page open dialog lists only pack archives.
  await panel.getByRole('button', { name: 'Import signed pack…' }).click();
  let dialog = await chooseInDialog(page, dirname(pack));
  await dialog.getByRole('heading', { name: 'Install an Ondalux model ZIP' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'dev-pack-key.pub' }).count(), 0);
  await dialog.getByRole('button', { name: basename(pack), exact: true }).click();
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });

  await sidebar().getByText(`Active model: ${CLIP}`).waitFor();
  // The job's notice names the model it made ready, and counts nothing.
  await page.getByTestId('notice-job').getByText(`Model completed. Model ready: ${CLIP}`, { exact: true }).waitFor();
  await shot('21b-model-ready-notice');
  const status = await rpc(server, 'Models');
  assert.equal(status.active, 'clip');
  assert.equal(status.installed.length, 1);
  const packs = panel.getByRole('list', { name: 'Installed packs' });
  await packs.getByText(status.pack.slice(0, 8)).waitFor();
  assert.equal(await packs.getByRole('button', { name: `Use pack ${status.pack.slice(0, 8)}` }).isDisabled(), true);
  await panel.getByText('224 px input · 768 dimensions · Active', { exact: false }).waitFor();
  await panel.scrollIntoViewIfNeeded();
  await shot('22-local-models-active');

  // The index banner counts what is still to do, then indexing covers every ready photo.
  await page.getByRole('button', { name: 'All Photos' }).click();
  const indexBanner = banner('Index photos for semantic search');
  await indexBanner.getByText(`0 photos indexed out of ${count}.`, { exact: false }).waitFor();
  await shot('23-index-banner');
  await indexBanner.getByRole('button', { name: 'Index library' }).click();
  await page.getByTestId('notice-job').getByText(`Indexing completed (${count} processed, 0 issues). Semantic index is up to date`).waitFor();
  await indexBanner.waitFor({ state: 'detached' });
  const indexed = await rpc(server, 'Models');
  assert.deepEqual([indexed.indexed, indexed.ready], [count, count]);

  await page.getByRole('button', { name: 'Settings' }).click();
  await panel.getByText(`${count} of ${count} ready photos indexed.`).waitFor();
  await panel.getByRole('button', { name: 'Reindex library' }).scrollIntoViewIfNeeded();
  await shot('24-indexed');
});

// End-to-end: a publisher's key added in Settings lets the page's own file dialog install that
// publisher's pack, which becomes the active model, and indexing from the set-up banner gives
// every ready photo a vector; the key is then removed again. The development pack is named as
// the demo it is. ONDALUX_PACK names the generated CLIP-shaped pack archive (the build writes it
// under test-packs/, beside its member folder and ondalux-pack beside the program).
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, importFolder, program, rpc, samplePhotos, session, shots } from './harness.mjs';

const pack = process.env.ONDALUX_PACK ?? resolve(dirname(program), 'test-packs/clip.zip');
const CLIP = 'CLIP ViT-L/14 DataComp.XL';
const packTool = resolve(dirname(program), 'ondalux-pack');

// A publisher's own pack: the generated CLIP members with a notice of their own (so that it is
// another pack than the development one), signed with a new key of that publisher.
function publisherPack(folder) {
  const members = join(folder, 'members');
  mkdirSync(folder, { recursive: true });
  cpSync(join(dirname(pack), 'clip'), members, { recursive: true });
  writeFileSync(join(members, 'NOTICE.txt'), 'Published for the end-to-end test of publisher keys.\n');
  const keyFile = join(folder, 'publisher.pem');
  const key = execFileSync(packTool, ['keygen', keyFile], { encoding: 'utf8' }).trim();
  const archive = join(folder, 'publisher-clip.zip');
  execFileSync(packTool, ['create', '--key', keyFile, '--model', 'clip', members, archive], { stdio: 'ignore' });
  return { key, archive, short: `${key.slice(0, 10)}…${key.slice(-6)}` };
}

before(() => assert.ok(existsSync(pack), `build the test packs first: ${pack} is missing`));
let page;
let server;
let dataDir;
session('ondalux-e2e-models-', { ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const banner = (name) => page.getByRole('region', { name });
const sidebar = () => page.getByRole('navigation', { name: 'Main' });

test('a publisher key added in Settings lets its pack install and index; removing the key asks first', async () => {
  const photos = join(dataDir, 'Pictures', 'Colours');
  const count = samplePhotos(photos, 7);
  const publisher = publisherPack(join(dataDir, 'Publisher'));

  await page.goto(server.url);
  await importFolder(page, photos, count);

  // No model yet: the banner offers set-up and the sidebar says so.
  await banner('Set up semantic search')
    .getByText('Install CLIP once to categorize and search these photos.', { exact: false })
    .waitFor();
  await sidebar().getByText('No model selected').waitFor();
  await shot('20-setup-banner');

  await banner('Set up semantic search').getByRole('button', { name: 'Model options' }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  const panel = page.getByRole('region', { name: 'Local models' });
  await panel.getByText(CLIP, { exact: true }).waitFor();
  await shot('21-local-models-empty');

  // The service refuses what is no key, and the field says so; the publisher's key is listed.
  const keys = panel.getByRole('list', { name: 'Publisher keys' });
  await keys.getByText('No publisher keys added.').waitFor();
  const keyField = panel.getByLabel('Public key (base64)');
  await keyField.fill(publisher.key.slice(0, 20));
  await panel.getByRole('button', { name: 'Add key' }).click();
  await panel.getByRole('alert').getByText('invalid publisher key', { exact: true }).waitFor();
  await keyField.fill(publisher.key);
  await panel.getByRole('button', { name: 'Add key' }).click();
  await page.getByText('Publisher key added.').waitFor();
  const listed = keys.getByText(publisher.short, { exact: true });
  assert.equal(await listed.getAttribute('title'), publisher.key);
  assert.deepEqual(await rpc(server, 'PackKeys'), [publisher.key]);
  await shot('21-publisher-key-added');

  // The in-page open dialog lists only pack archives.
  await panel.getByRole('button', { name: 'Import signed pack…' }).click();
  let dialog = await chooseInDialog(page, dirname(publisher.archive));
  await dialog.getByRole('heading', { name: 'Install an Ondalux model ZIP' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'publisher.pem' }).count(), 0);
  await dialog.getByRole('button', { name: basename(publisher.archive), exact: true }).click();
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
  await page
    .getByTestId('notice-job')
    .getByText(`Indexing completed (${count} processed, 0 issues). Semantic index is up to date`)
    .waitFor();
  await indexBanner.waitFor({ state: 'detached' });
  const indexed = await rpc(server, 'Models');
  assert.deepEqual([indexed.indexed, indexed.ready], [count, count]);

  await page.getByRole('button', { name: 'Settings' }).click();
  await panel.getByText(`${count} of ${count} ready photos indexed.`).waitFor();
  await panel.getByRole('button', { name: 'Reindex library' }).scrollIntoViewIfNeeded();
  await shot('24-indexed');

  // Removing the key asks first; the pack stays in use until the program starts again.
  await keys.getByRole('button', { name: `Remove publisher key ${publisher.short}` }).click();
  const confirm = page.getByRole('dialog', { name: 'Remove this publisher key?' });
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('Publisher key removed.').waitFor();
  await keys.getByText('No publisher keys added.').waitFor();
  assert.deepEqual(await rpc(server, 'PackKeys'), []);
  await sidebar().getByText(`Active model: ${CLIP}`).waitFor();
});

test('the development pack is named as the demo colour model, and the banner offers the real models', async () => {
  const panel = page.getByRole('region', { name: 'Local models' });
  await panel.getByRole('button', { name: 'Import signed pack…' }).click();
  const dialog = await chooseInDialog(page, dirname(pack));
  assert.equal(await dialog.getByRole('button', { name: 'dev-pack-key.pub' }).count(), 0);
  await dialog.getByRole('button', { name: basename(pack), exact: true }).click();
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });

  await page
    .getByTestId('notice-job')
    .getByText('Model completed. Model ready: Demo colour model', { exact: true })
    .waitFor();
  await sidebar().getByText('Active model: Demo colour model').waitFor();
  const status = await rpc(server, 'Models');
  assert.deepEqual(status.demo, [status.pack]);
  const packs = panel.getByRole('list', { name: 'Installed packs' });
  const demoRow = packs.getByRole('listitem').filter({ hasText: status.pack.slice(0, 8) });
  await demoRow.getByText('Demo colour model').waitFor();
  assert.equal(await demoRow.getByText(CLIP).count(), 0);
  const other = status.installed.find((p) => p.id !== status.pack);
  await packs
    .getByRole('listitem')
    .filter({ hasText: other.id.slice(0, 8) })
    .getByText(CLIP, { exact: true })
    .waitFor();
  // The supported models keep their names, and none of them counts as active.
  await panel.getByText('224 px input · 768 dimensions', { exact: true }).waitFor();

  // Every photo has a vector of this space, yet the banner sets up a real model.
  await page.getByRole('button', { name: 'All Photos' }).click();
  const setup = banner('Set up semantic search');
  await setup.getByText('The demo colour model is active; it does not recognise real scenes.').waitFor();
  await setup.getByText('Install CLIP once to categorize and search these photos.', { exact: false }).waitFor();
  assert.equal(await setup.getByRole('button', { name: 'Index library' }).count(), 0);
  await shot('25-demo-banner');
});

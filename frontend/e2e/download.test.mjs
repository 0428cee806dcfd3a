// End-to-end: the model download offered by the set-up banner, from a download server that drops
// the first connection, resumed from the banner and installed as the active model. The program
// is the browser shell built with a download server of its own (tests/ondalux_download_host):
// a local HTTPS server, trusted by that process alone, that serves the generated pack under the
// release name of "clip".
import { existsSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import assert from 'node:assert/strict';

import { importFolder, program, rpc, samplePhotos, session, shots } from './harness.mjs';

const host = resolve(dirname(program), 'tests/ondalux_download_host');
const pack = resolve(dirname(program), 'test-packs/clip.zip');
const MiB = 1024 * 1024;
const size = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;

before(() => assert.ok(existsSync(pack), `build the test packs first: ${pack} is missing`));
let page;
let server;
let dataDir;
session('ondalux-e2e-download-', { executable: host, ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

test('a download cut short shows why, resumes from the banner and installs the model', async () => {
  const bytes = statSync(pack).size;
  const cut = Math.floor(bytes / 3); // where the server hangs up the first time
  const photos = join(dataDir, 'Pictures', 'Colours');
  const count = samplePhotos(photos, 2);

  await page.goto(server.url);
  await importFolder(page, photos, count);
  const setup = page.getByRole('region', { name: 'Set up semantic search' });
  await setup.getByText(`${size(bytes)} download. Needs`, { exact: false }).waitFor();
  await shot('40-download-offered');

  await setup.getByRole('button', { name: 'Download CLIP' }).click();
  await page.getByTestId('notice-job').getByText('Model download failed. unexpected EOF').waitFor();
  await setup.getByText('unexpected EOF', { exact: true }).waitFor();
  await setup.getByText(`${size(cut)} saved of ${size(bytes)}.`, { exact: false }).waitFor();
  assert.equal((await rpc(server, 'Models')).downloads.clip.received, cut);
  await shot('41-download-interrupted');

  // The server holds the rest back until told, so the running download can be seen.
  await setup.getByRole('button', { name: 'Resume CLIP download' }).click();
  const bar = page.getByRole('status', { name: 'Model download in progress' });
  await bar.getByText(new RegExp(`^Downloading model · MiB · \\d+ / ${Math.floor(bytes / MiB)}$`)).waitFor();
  await shot('42-downloading');
  writeFileSync(join(dataDir, 'send-the-rest'), '');
  await page
    .getByTestId('notice-job')
    .getByText(/^Model download completed\./)
    .waitFor();
  await bar.waitFor({ state: 'detached' });

  const status = await rpc(server, 'Models');
  assert.equal(status.active, 'clip');
  assert.equal(status.installed.length, 1);
  assert.equal(status.installed[0].id, status.pack);
  assert.equal(status.downloads.clip.received, 0);

  // The activity keeps the interrupted attempt with what it had saved, and offers no second
  // download of the installed model.
  await page.getByRole('button', { name: 'Settings' }).click();
  const activity = page.getByRole('region', { name: 'Activity' });
  await activity.getByText(`${Math.floor(cut / MiB)} of ${Math.floor(bytes / MiB)} MiB received`).waitFor();
  assert.equal(await activity.getByRole('button', { name: 'Resume' }).count(), 0);
  await activity.scrollIntoViewIfNeeded();
  await shot('43-download-activity');
});

// End-to-end: the in-page file dialogs open in the user's Pictures folder with shortcuts, the
// files written from Settings are named, and several categories go with one confirmation.
import { mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { ended, rpc, samplePhotos, session, shots } from './harness.mjs';

let page;
let server;
let home;
session('ondalux-e2e-organise-', {
  serve: false,
  height: 900,
  ready: async (live) => {
    // A home of its own: dot-folders first in byte order, Pictures named in the desktop's settings.
    home = join(live.dataDir, 'home');
    for (const dir of ['.cache', '.config', '.local', 'Documents', 'Pictures'])
      mkdirSync(join(home, dir), { recursive: true });
    writeFileSync(join(home, '.bashrc'), '');
    writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_PICTURES_DIR="$HOME/Pictures"\n');
    live.server = await live.serve(join(live.dataDir, 'data'), {
      ...process.env,
      HOME: home,
      ONDALUX_DATA_DIR: join(live.dataDir, 'data'),
    });
    ({ page, server } = live);
  },
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

test('a dialog opens in Pictures, offers home, Pictures and the sources, and lists dot-files last', async () => {
  const trip = join(home, 'Pictures', 'Trip');
  const count = samplePhotos(trip);
  await page.goto(server.url);
  await page.getByRole('button', { name: 'Choose a folder' }).click();
  const dialog = page.getByRole('dialog', { name: 'Choose a photo folder' });
  await dialog.waitFor();
  await dialog.locator(`.dialog-entries[data-folder="${join(home, 'Pictures')}"]`).waitFor();
  const places = dialog.getByRole('navigation', { name: 'Places' });
  assert.deepEqual(await places.getByRole('button').allTextContents(), ['Home', 'Pictures']);
  await places.getByRole('button', { name: 'Home' }).click();
  await dialog.locator(`.dialog-entries[data-folder="${home}"]`).waitFor();
  const listed = (await dialog.locator('.dialog-entries .entry').allTextContents()).map((t) => t.trim());
  assert.deepEqual(listed, ['Documents/', 'Pictures/', '.bashrc', '.cache/', '.config/', '.local/']);
  await shot('70-dialog-home');
  await places.getByRole('button', { name: 'Pictures' }).click();
  await dialog.getByRole('button', { name: 'Trip/' }).click();
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByTestId('notice-job').getByText(`Import completed (${count} processed, 0 issues).`).waitFor();

  // Once the library has a source, every dialog offers it too, a save dialog included.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Back up SQLite…' }).click();
  const save = page.getByRole('dialog', { name: 'Back up your catalog' });
  await save.locator(`.dialog-entries[data-folder="${join(home, 'Pictures')}"]`).waitFor();
  assert.deepEqual(await save.getByRole('navigation', { name: 'Places' }).getByRole('button').allTextContents(), [
    'Home',
    'Pictures',
    'Trip',
  ]);
  await shot('71-dialog-save-places');
  await save.getByRole('button', { name: 'Save', exact: true }).click();
  const backup = join(home, 'Pictures', 'ondalux-library.sqlite3');
  await page.getByText(`Catalog backed up to ${backup}.`).waitFor();
  assert.ok(existsSync(backup));
  await shot('72-backup-named');
});

test('three categories chosen in Categories go with one confirmation', async () => {
  const before = await rpc(server, 'Categories');
  assert.equal(before.length, 35);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Categories', exact: true }).click();
  // No photo is categorized yet: the cards are folded away until asked for.
  await page.getByRole('heading', { name: 'No categorized photos yet' }).waitFor();
  await page.getByRole('button', { name: 'Show the 35 categories' }).click();
  const list = page.getByRole('list', { name: 'Categories' });
  await list.getByRole('listitem').first().waitFor();
  const chosen = before.slice(1, 4).map((c) => c.name);
  for (const name of chosen) await list.getByRole('checkbox', { name: `Select ${name}` }).check();
  await page.getByText('3 selected').waitFor();
  await shot('73-categories-selected');
  let dialogs = 0;
  page.on('dialog', () => dialogs++); // a browser confirm() would be a second kind of question
  await page.getByRole('button', { name: 'Delete 3 categories' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete 3 categories?' });
  await confirm.getByText('Their images return to Uncategorized. Your originals stay in place.').waitFor();
  await shot('74-categories-confirm');
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('3 categories deleted.').waitFor();
  await confirm.waitFor({ state: 'detached' });
  assert.equal(dialogs, 0);
  const after = await rpc(server, 'Categories');
  assert.deepEqual(
    after.map((c) => c.name),
    before.filter((c) => !chosen.includes(c.name)).map((c) => c.name),
  );
  for (const name of chosen) assert.equal(await list.getByRole('listitem', { name, exact: true }).count(), 0);
  await page
    .getByTestId('gallery-heading')
    .getByText(/^32 categories/)
    .waitFor();
});

test('statistics say what they count, and indexed photos left without a category only need categorizing', async () => {
  await ended(server, (await rpc(server, 'InstallDemoModel')).id);
  // A rule that takes every photo, so that each gets a distance.
  await rpc(server, 'SaveCategory', [{ name: 'Everything', query: 'a photo', clip: 2, siglip: 2 }]);
  await ended(server, (await rpc(server, 'Reindex')).id);
  const stats = await rpc(server, 'Stats');
  assert.equal(stats.categorized, 5);

  // The page's next poll sees the index finished.
  await page.locator('.jobbar').waitFor({ state: 'detached' });
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Statistics' }).click();
  const distances = page.getByRole('region', { name: 'Match distances from 1.10 to 1.50' });
  if (stats.histogram.every((n) => n === 0))
    await distances.getByText(`No match distances between 1.10 and 1.50 (${stats.categorized} outside)`).waitFor();
  else await distances.getByRole('img', { name: 'Match distance histogram' }).waitFor();
  await shot('75-statistics');

  // Deleting the categories leaves the photos with their vectors: they wait for categorization.
  const used = (await rpc(server, 'Categories')).filter((c) => c.count > 0).map((c) => c.id);
  await rpc(server, 'DeleteCategories', [used]);
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('button', { name: /^Uncategorized/ })
    .click();
  const cards = page.getByRole('list', { name: 'Photos to review' }).getByRole('listitem');
  await cards.first().waitFor();
  assert.equal(await cards.count(), 5);
  for (const state of await page.locator('.triage-state').allTextContents()) assert.equal(state, 'Needs categorizing');
  await shot('76-triage-needs-categorizing');
});

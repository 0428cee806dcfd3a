// End-to-end: copies of one photo are found as a duplicate group in the Duplicates view, a
// keeper is chosen in the comparison, the other copies are gathered into an album and exported
// to a folder, and the decision is undone; the files stay as they were.
import { mkdirSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, ended, importFolder, rpc, samplePhotos, session, shots } from './harness.mjs';

let page;
let server;
let dataDir;
session('ondalux-e2e-duplicates-', { ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

test('copies of one photo form a group; a keeper is saved, the others gathered into an album and exported, and the keeper undone', async () => {
  // Development builds carry the generated colour pack beside the program.
  const installed = await ended(server, (await rpc(server, 'InstallDemoModel')).id);
  assert.equal(installed.state, 'completed', installed.detail);

  const photos = join(dataDir, 'Pictures', 'Copies');
  const count = samplePhotos(photos, 2, (i) => `rocket-copy-${i}.jpg`);
  const before = readdirSync(photos).map((n) => [n, statSync(join(photos, n)).mtimeMs]);

  await page.goto(server.url);
  await importFolder(page, photos, count);

  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Duplicates' }).click();
  await page.getByText('Choose how close a match you want, then start a review.').waitFor();
  await page.getByLabel('Similarity').selectOption({ label: 'Near-identical' });
  await page.getByRole('button', { name: 'Find similar photos' }).click();
  await page.getByText(/^Scan completed\. \d+ duplicate groups? found\.$/).waitFor();

  const groups = await rpc(server, 'Duplicates', [{ category: '' }, 0.08]);
  const names = new Map((await rpc(server, 'Browse', [{ limit: 200 }])).photos.map((p) => [p.id, p.name]));
  const rocket = groups.find((g) => g.photos.some((id) => names.get(id) === 'rocket-copy-1.jpg'));
  assert.ok(rocket, 'the copies form a group');
  assert.deepEqual(
    rocket.photos
      .map((id) => names.get(id))
      .filter((n) => n.startsWith('rocket'))
      .sort(),
    ['rocket-copy-1.jpg', 'rocket-copy-2.jpg', 'rocket.jpg'],
  );

  const row = page.getByRole('listitem').filter({ hasText: 'rocket-copy-1.jpg' });
  await row.getByText(`Distance span ${rocket.span.toFixed(3)}`).waitFor();
  await shot('40-duplicate-groups');
  await row.getByRole('button', { name: 'Compare' }).click();
  const compare = page.getByRole('dialog', { name: `Reviewing ${rocket.photos.length} photos` });
  await compare.getByRole('figure', { name: 'Left photo' }).getByRole('img').waitFor();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.compare-side img')].every((i) => i.complete && i.naturalWidth > 0),
  );
  // The pickers name each member by its file, not by its place in the group.
  const picker = compare.getByRole('combobox', { name: 'Left photo' });
  const want = rocket.photos.map((id) => names.get(id));
  for (
    let i = 0;
    i < 100 && JSON.stringify(await picker.locator('option').allTextContents()) !== JSON.stringify(want);
    i++
  )
    await page.waitForTimeout(50);
  assert.deepEqual(await picker.locator('option').allTextContents(), want);
  await shot('41-duplicate-compare');
  await compare.getByRole('button', { name: 'Keep left photo' }).click();
  await page.getByText('Keeper saved. Original files are unchanged.').waitFor();
  const kept = (await rpc(server, 'Duplicates', [{ category: '' }, 0.08])).find((g) => g.key === rocket.key);
  assert.deepEqual(kept.review, { action: 'keep', keeper: rocket.photos[0] });

  // The others, in one step, into an album named as the dialog proposes.
  const others = rocket.photos.slice(1);
  const n = others.length;
  const collect = page.getByRole('group', { name: 'The other photos of this group' }).first();
  await collect.getByRole('button', { name: 'Add others to album…' }).click();
  const naming = page.getByRole('dialog', { name: `Add the other ${n} photos to an album` });
  assert.equal(await naming.getByLabel('Name').inputValue(), 'Duplicates to review');
  await shot('43-duplicate-collect-album');
  await naming.getByRole('button', { name: 'Save' }).click();
  await page.getByText(`${n} photos added to the album Duplicates to review. Original files are unchanged.`).waitFor();
  const album = (await rpc(server, 'Albums')).find((a) => a.name === 'Duplicates to review');
  assert.equal(album.count, n);
  const members = (await rpc(server, 'Browse', [{ album: album.id, limit: 200 }])).photos.map((p) => p.id);
  assert.deepEqual(members.sort(), [...others].sort());
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('button', { name: /^Duplicates to review/ })
    .waitFor();

  // And copied to a folder through the export flow: only the others, side by side.
  const destination = join(dataDir, 'Review copies');
  mkdirSync(destination);
  await collect.getByRole('button', { name: 'Export others…' }).click();
  const folderDialog = await chooseInDialog(page, destination);
  await folderDialog.getByRole('button', { name: 'Choose', exact: true }).click();
  const confirm = page.getByRole('dialog', { name: `Export ${n} copies?` });
  await confirm.getByRole('button', { name: 'Copy photos' }).click();
  const exportFolder = join(destination, 'Ondalux Export');
  await page
    .getByTestId('notice-job')
    .getByText(`Copy export completed (${n} processed, 0 issues). Copies ready in ${exportFolder}`)
    .waitFor();
  assert.deepEqual(readdirSync(exportFolder).sort(), others.map((id) => names.get(id)).sort());

  await page.getByRole('tab', { name: /^Reviewed \(\d+\)$/ }).click();
  const reviewed = page.getByRole('listitem').filter({ hasText: 'rocket-copy-1.jpg' });
  await reviewed.getByText('Keeper saved', { exact: true }).waitFor();
  // The reviewed row offers the same two ways for its others.
  await reviewed.getByRole('button', { name: 'Add others to album…' }).waitFor();
  await shot('44-duplicate-reviewed');
  await reviewed.getByRole('button', { name: 'Undo review' }).click();
  await page.getByText('Review undone. Original files are unchanged.').waitFor();
  const undone = (await rpc(server, 'Duplicates', [{ category: '' }, 0.08])).find((g) => g.key === rocket.key);
  assert.equal(undone.review, undefined);
  await shot('42-duplicate-undone');

  assert.deepEqual(
    readdirSync(photos).map((n) => [n, statSync(join(photos, n)).mtimeMs]),
    before,
  );
});

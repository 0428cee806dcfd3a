// End-to-end: tiles of the library grid selected with the check mark, clicks, Shift+click across
// a page boundary and Ctrl+A, then assigned in one step and undone in one step, and gathered
// into an album, through the real program and Debian's Chromium.
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { importFolder, rpc, samplePhotos, session, shots } from './harness.mjs';

let page;
let server;
let photoDir;
let count = 0;

session('ondalux-e2e-selection-', {
  prepare(dir) {
    photoDir = join(dir, 'Pictures', 'Walk');
    count = samplePhotos(photoDir, 66, (i) => `walk-${String(i).padStart(3, '0')}.jpg`);
  },
  ready(live) {
    ({ page, server } = live);
  },
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const tiles = () => page.locator('.grid .tile-body');
const bar = () => page.getByRole('toolbar', { name: 'Selection' });
const ids = (locators) => Promise.all(locators.map((l) => l.getAttribute('data-photo-id')));
/** The library's photos by id, read from the service. */
async function photosById() {
  const out = new Map();
  for (let offset = 0; offset < count; offset += 200)
    for (const p of (await rpc(server, 'Browse', [{ offset, limit: 200 }])).photos) out.set(p.id, p);
  return out;
}

test('three tiles are assigned a category in one step and undone in one step', async () => {
  await page.goto(server.url);
  await importFolder(page, photoDir, count);
  const [category] = await rpc(server, 'Categories');
  const before = await photosById();

  // The check mark starts a selection; from then on a plain click toggles a tile.
  const first = await page.locator('.grid .caption').first().textContent();
  await page.getByRole('checkbox', { name: `Select ${first}` }).click();
  await bar().getByText('1 photo selected').waitFor();
  await tiles().nth(1).click();
  await tiles().nth(2).click();
  await bar().getByText('3 photos selected').waitFor();
  const chosen = await ids([tiles().nth(0), tiles().nth(1), tiles().nth(2)]);
  await shot('90-selection-three');

  await bar().getByLabel('Category for the selection').selectOption(category.id);
  await bar().getByRole('button', { name: 'Assign', exact: true }).click();
  await bar().getByText(`3 photos assigned to ${category.name}.`).waitFor();
  const assigned = await rpc(server, 'Browse', [{ category: category.id, limit: 200 }]);
  assert.deepEqual(assigned.photos.map((p) => p.id).sort(), [...chosen].sort());
  assert.ok(assigned.photos.every((p) => p.manual));
  // The selection is done with; the tiles are no longer marked.
  assert.equal(await page.locator('.grid .tile.selected').count(), 0);
  await shot('91-selection-assigned');

  await bar().getByRole('button', { name: 'Undo assignment' }).click();
  await page.getByTestId('notice-status').getByText('Assignment undone.').waitFor();
  const after = await photosById();
  for (const id of chosen) {
    assert.equal(after.get(id).category, before.get(id).category);
    assert.equal(after.get(id).manual, before.get(id).manual);
  }
  assert.equal((await rpc(server, 'Browse', [{ category: category.id }])).total, 0);
  assert.equal(await bar().count(), 0);
});

test('Shift+click selects a range across a page boundary, Escape clears, Ctrl+A takes every match', async () => {
  await page.waitForFunction(() => document.querySelectorAll('.grid .tile-body').length === 60);
  // A plain click without a selection marks where the range starts.
  await tiles().nth(57).click();
  const firstPage = await ids([tiles().nth(57), tiles().nth(58), tiles().nth(59)]);
  await page.getByRole('button', { name: 'Next page' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=pager-range]')?.textContent?.startsWith('61–'));
  await tiles()
    .nth(2)
    .click({ modifiers: ['Shift'] });
  await bar().getByText('6 photos selected').waitFor();
  const secondPage = await ids([tiles().nth(0), tiles().nth(1), tiles().nth(2)]);
  await shot('92-selection-range');

  await bar().getByRole('button', { name: 'Add to album…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add 6 photos to an album' });
  await dialog.getByLabel('Name').fill('Range walk');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.getByTestId('notice-status').getByText('Album saved.').waitFor();
  const album = (await rpc(server, 'Albums')).find((a) => a.name === 'Range walk');
  const members = (await rpc(server, 'Browse', [{ album: album.id, limit: 200 }])).photos.map((p) => p.id);
  assert.deepEqual(members.sort(), [...firstPage, ...secondPage].sort());

  // Adding to the album keeps the selection; Escape clears it.
  await bar().getByText('6 photos selected').waitFor();
  await tiles().nth(0).focus();
  await page.keyboard.press('Escape');
  await bar().waitFor({ state: 'detached' });

  // Space toggles the focused tile; Ctrl+A then selects every match, the other page included,
  // and the album takes them from the filter.
  await page.keyboard.press('Space');
  await bar().getByText('1 photo selected').waitFor();
  await page.keyboard.press('Control+a');
  await bar().getByText(`${count} photos selected`).waitFor();
  await bar().getByRole('button', { name: 'Add to album…' }).click();
  const all = page.getByRole('dialog', { name: `Add ${count} photos to an album` });
  await all.getByLabel('Album', { exact: true }).selectOption({ label: 'Range walk' });
  await all.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByTestId('notice-status').getByText('Album saved.').waitFor();
  assert.equal((await rpc(server, 'Albums')).find((a) => a.name === 'Range walk').count, count);
});

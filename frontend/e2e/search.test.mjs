// End-to-end: with the development builds' colour model active, a description typed into
// Semantic Search finds the photos of that colour; moving the cutoff re-pages the same search,
// and the matches are saved as an album.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, rpc, session, shots } from './harness.mjs';

/** A 24-bit BMP of one colour: the format is simple enough to write here. */
function solidBMP(width, height, [r, g, b]) {
  const row = Math.ceil((width * 3) / 4) * 4;
  const size = 54 + row * height;
  const out = Buffer.alloc(size);
  out.write('BM', 0, 'latin1');
  out.writeUInt32LE(size, 2);
  out.writeUInt32LE(54, 10);
  out.writeUInt32LE(40, 14);
  out.writeInt32LE(width, 18);
  out.writeInt32LE(height, 22);
  out.writeUInt16LE(1, 26);
  out.writeUInt16LE(24, 28);
  out.writeUInt32LE(row * height, 34);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const at = 54 + y * row + x * 3;
      out[at] = b;
      out[at + 1] = g;
      out[at + 2] = r;
    }
  return out;
}

async function until(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

let page;
let server;
let dataDir;
session('ondalux-e2e-search-', { ready: (live) => ({ page, server, dataDir } = live) });

test('a description finds its colour, the cutoff re-pages it and the matches become an album', async () => {
  await rpc(server, 'InstallDemoModel');
  await until(async () => (await rpc(server, 'Models')).active === 'clip', 'the demo model');

  const photos = join(dataDir, 'Pictures', 'Colours');
  mkdirSync(photos, { recursive: true });
  const reds = 4;
  const blues = 3;
  for (let i = 0; i < reds; i++)
    writeFileSync(join(photos, `red-${i}.bmp`), solidBMP(40 + i, 30, [200 + i * 10, 20, 30]));
  for (let i = 0; i < blues; i++)
    writeFileSync(join(photos, `blue-${i}.bmp`), solidBMP(40 + i, 30, [20, 30, 200 + i * 10]));

  await page.goto(server.url);
  await page.getByRole('button', { name: 'Choose a folder' }).click();
  const dialog = await chooseInDialog(page, photos);
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await until(async () => (await rpc(server, 'Models')).indexed === reds + blues, 'the photos to be indexed');

  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Semantic Search' }).click();
  const field = page.getByRole('searchbox', { name: 'Describe the photos you want…' });
  await field.fill('a photo of something red');
  // Enabled once the import's job is over in the page too.
  await until(() => page.getByRole('button', { name: 'Search', exact: true }).isEnabled(), 'the search button');
  await field.press('Enter');
  const results = page.getByRole('list', { name: 'Search results' });
  await results.locator('.tile').first().waitFor();
  const names = await results.locator('.caption').allTextContents();
  assert.ok(names.length > 0 && names.length <= reds, `${names}`);
  for (const name of names) assert.match(name, /^red-/);
  assert.equal(await results.locator('.distance-badge').count(), names.length);
  await page
    .getByRole('region', { name: 'Recent searches' })
    .getByRole('button', { name: 'a photo of something red', exact: true })
    .waitFor();
  await page.screenshot({ path: join(shots, '30-search-results.png') });

  // The widest cutoff without the adaptive cut shows every indexed photo, reds first.
  await page.getByRole('checkbox', { name: 'Adaptive cutoff' }).uncheck();
  await page.getByRole('slider', { name: 'Cutoff' }).fill('2');
  await results
    .locator('.tile')
    .nth(reds + blues - 1)
    .waitFor();
  const all = await results.locator('.caption').allTextContents();
  assert.deepEqual(
    all.map((n) => n.split('-')[0]),
    [...Array(reds).fill('red'), ...Array(blues).fill('blue')],
  );

  // Back down to the reds only, then saved as an album.
  await page.getByRole('slider', { name: 'Cutoff' }).fill('0');
  await page.getByText('No matches at this cutoff').waitFor();
  assert.equal((await rpc(server, 'History'))[0].text, 'a photo of something red');
  await page.getByRole('checkbox', { name: 'Adaptive cutoff' }).check();
  await page.getByRole('slider', { name: 'Cutoff' }).fill('2');
  await results.locator('.tile').first().waitFor();
  await page.getByRole('button', { name: 'Save to album' }).click();
  const save = page.getByRole('dialog', { name: 'Save matches to an album' });
  await save.getByRole('textbox', { name: 'Name' }).fill('Reds and more');
  await save.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Album saved.').waitFor();
  const albums = await rpc(server, 'Albums');
  assert.equal(albums.length, 1);
  assert.equal(albums[0].name, 'Reds and more');
  assert.equal(albums[0].count, await results.locator('.tile').count());
  await page.getByRole('navigation', { name: 'Main' }).getByText('Reds and more').waitFor();

  // Saved as a category, the search lands in Edit Rules with the new rule open.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Semantic Search' }).click();
  await field.fill('a photo of something red');
  await field.press('Enter');
  await results.locator('.tile').first().waitFor();
  await page.getByRole('button', { name: 'Save as category' }).click();
  const asCategory = page.getByRole('dialog', { name: 'Save as category' });
  await asCategory.getByRole('textbox', { name: 'Name' }).fill('Reddish');
  await asCategory.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('heading', { name: 'Edit Rules', level: 1 }).waitFor();
  await page.getByText('Category saved. Use “Reindex library” to apply it.').waitFor();
  const editor = page.getByRole('textbox', { name: 'Name' });
  await until(async () => (await editor.inputValue()) === 'Reddish', 'the new rule in the editor');
  assert.equal(await page.getByRole('textbox', { name: 'Description' }).inputValue(), 'a photo of something red');
  const saved = (await rpc(server, 'Categories')).find((c) => c.name === 'Reddish');
  assert.ok(saved, 'the category was saved');
  await page.screenshot({ path: join(shots, '31-search-saved-as-category.png') });

  // From the category's photos, "Edit rule" opens the same editor and the toolbar leads back.
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('button', { name: /^Reddish/ })
    .click();
  await page.getByRole('button', { name: 'Edit rule', exact: true }).click();
  await page.getByRole('heading', { name: 'Edit Rules', level: 1 }).waitFor();
  await until(async () => (await editor.inputValue()) === 'Reddish', 'the rule in the editor');
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('button', { name: /^Reddish/ })
    .click();
  await page.getByRole('button', { name: 'Back to Categories' }).click();
  await page.getByRole('heading', { name: 'Categories', level: 1 }).waitFor();
});

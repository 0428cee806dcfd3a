// End-to-end: the real `ondalux --serve` on a fresh data directory, driven through Debian's
// Chromium, with real photo files. Run with `npm run e2e` after building (ONDALUX_PROGRAM
// overrides the program path, PHOTOS the folder of sample photos). Screenshots of the main
// states land in e2e-shots/ (not kept in the repository).
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  chooseInDialog as showInDialog,
  jpegVariant,
  rpc as callService,
  samplePhotos,
  samples,
  session,
  shots,
} from './harness.mjs';
import { imagesSettled } from './page-problems.mjs';

const GENERATED = 70;

let dataDir;
let photoDir;
let address;
let origin;
let token;
let page;
let photoCount = 0;

const rpc = (name, args = []) => callService({ origin, token }, name, args);

async function shot(name) {
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

/** Answers the in-page folder dialog with FOLDER by typing its location. */
const chooseInDialog = (folder) => showInDialog(page, folder);

const tiles = () => page.locator('.grid .tile-body');
const pagerRange = () => page.getByTestId('pager-range').textContent();

session('ondalux-e2e-', {
  timeout: 15000,
  prepare(dir) {
    dataDir = dir;
    photoDir = join(dataDir, 'Pictures', 'Trip');
    photoCount = samplePhotos(photoDir, GENERATED, (i) => `generated-${String(i).padStart(3, '0')}.jpg`);
  },
  ready(live) {
    ({
      page,
      server: { url: address, origin, token },
    } = live);
  },
});

test('first start shows the empty library without errors', async () => {
  await page.goto(address);
  // The page keeps the token to itself: the address bar no longer shows it and no cookie
  // carries it to other servers on this machine.
  assert.equal(new URL(page.url()).search, '');
  assert.deepEqual(await page.context().cookies(), []);
  await page.getByRole('heading', { name: 'Add your first photos' }).waitFor();
  await page.getByRole('heading', { level: 1, name: 'All Photos' }).waitFor();
  assert.ok(await page.getByText('Browse the originals you’ve added to this library.').isVisible());
  assert.equal(await page.getByRole('button', { name: 'All Photos' }).getAttribute('aria-current'), 'page');
  await shot('01-first-start');
});

test('adding a folder through the in-page dialog runs an import and shows the thumbnails', async () => {
  // The import may be quick: remember whether the job bar ever appeared.
  await page.evaluate(() => {
    window.sawJobBar = false;
    new MutationObserver(() => {
      if (document.querySelector('.jobbar')) window.sawJobBar = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.getByRole('button', { name: 'Choose a folder' }).click();
  const dialog = await chooseInDialog(photoDir);
  await dialog.getByRole('button', { name: 'generated-001.jpg' }).waitFor();
  await shot('02-folder-dialog');
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });

  await page.getByTestId('notice-job').getByText(`Import completed (${photoCount} processed, 0 issues).`).waitFor();
  assert.equal(await page.evaluate(() => window.sawJobBar), true);
  assert.equal(await tiles().count(), 60);
  assert.equal(await pagerRange(), `1–60 of ${photoCount}`);
  // The thumbnails are real images from the media endpoint, at addresses signed for them alone.
  await page.waitForFunction(() => {
    const img = document.querySelector('.grid .thumb img');
    return img && img.complete && img.naturalWidth > 0;
  });
  const src = new URL(await page.locator('.grid .thumb img').first().getAttribute('src'), origin);
  assert.match(src.search, /^\?exp=\d+&sig=[0-9a-f]{64}$/);
  assert.equal((await fetch(`${origin}${src.pathname}${src.search}`)).status, 200);
  assert.equal((await fetch(`${origin}${src.pathname}`)).status, 401);
  const other = src.pathname.replace(/[0-9a-f-]{36}$/, '00000000-0000-0000-0000-000000000000');
  assert.equal((await fetch(`${origin}${other}${src.search}`)).status, 401);
  await shot('03-library');
});

test('the pager moves by 60 and back', async () => {
  const firstNames = await page.locator('.grid .caption').allTextContents();
  await page.getByRole('button', { name: 'Next page' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=pager-range]')?.textContent?.startsWith('61–'));
  assert.equal(await pagerRange(), `61–${photoCount} of ${photoCount}`);
  assert.equal(await tiles().count(), photoCount - 60);
  assert.equal(await page.getByRole('button', { name: 'Next page' }).isDisabled(), true);
  const secondNames = await page.locator('.grid .caption').allTextContents();
  assert.equal(
    secondNames.some((n) => firstNames.includes(n)),
    false,
  );
  await page.getByRole('button', { name: 'Previous page' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=pager-range]')?.textContent?.startsWith('1–'));
  assert.deepEqual(await page.locator('.grid .caption').allTextContents(), firstNames);
});

test('the viewer moves across the page boundary with the arrow keys and gives the focus back', async () => {
  const last = tiles().nth(59);
  const lastName = await page.locator('.grid .caption').nth(59).textContent();
  await last.focus();
  await page.keyboard.press('Enter');
  const viewer = page.getByRole('dialog');
  await viewer.getByRole('heading', { name: lastName }).waitFor();
  assert.equal(await page.getByTestId('viewer-position').textContent(), `60 / ${photoCount}`);
  await viewer.getByText('Original file available').waitFor();
  await viewer.getByText('Dimensions').waitFor();
  await shot('04-viewer');

  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(
    (t) => document.querySelector('[data-testid=viewer-position]')?.textContent === t,
    `61 / ${photoCount}`,
  );
  const nextName = await viewer.locator('.viewer-title').textContent();
  assert.notEqual(nextName, lastName);
  await viewer.getByText('Original file available').waitFor();
  await page.keyboard.press('ArrowLeft');
  await viewer.getByRole('heading', { name: lastName }).waitFor();

  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await viewer.getByRole('button', { name: 'Copy photo link' }).click();
  await viewer.getByText('Photo link copied.').waitFor();
  const id = await tiles().nth(59).getAttribute('data-photo-id');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `ondalux://asset/${id}`);
  await viewer.getByRole('button', { name: 'Close viewer' }).focus();

  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.activeElement?.classList.contains('tile-body'));
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), `Open ${lastName}`);
});

test('the name filter and the sort change the grid and go back to the first page', async () => {
  await page.getByRole('button', { name: 'Next page' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=pager-range]')?.textContent?.startsWith('61–'));

  await page.getByLabel('Filter filenames').fill('generated-00');
  await page.waitForFunction(() => document.querySelectorAll('.grid .tile-body').length === 9);
  const filtered = await page.locator('.grid .caption').allTextContents();
  assert.ok(
    filtered.every((n) => n.startsWith('generated-00')),
    filtered.join(', '),
  );
  assert.equal(await page.getByTestId('pager-range').count(), 0);

  await page.getByLabel('Filter filenames').fill('');
  await page.waitForFunction(() =>
    document.querySelector('[data-testid=pager-range]')?.textContent?.startsWith('1–60'),
  );
  await page.getByRole('button', { name: 'Next page' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=pager-range]')?.textContent?.startsWith('61–'));
  await page.getByRole('combobox', { name: 'Sort' }).selectOption('name');
  await page.waitForFunction(() =>
    document.querySelector('[data-testid=pager-range]')?.textContent?.startsWith('1–60'),
  );
  const names = await page.locator('.grid .caption').allTextContents();
  assert.equal(names[0], 'astronaut.png');
  const folded = names.map((n) => n.toLowerCase());
  assert.deepEqual(folded, [...folded].sort());
  await shot('05-sorted');
});

test('an empty album starts empty, all matches fill another, and deleting one keeps the photos', async () => {
  await page.getByRole('button', { name: 'Create empty album' }).click();
  let dialog = page.getByRole('dialog', { name: 'New album' });
  await dialog.getByLabel('Name').fill('Keepers');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.getByTestId('notice-status').getByText('Album saved.').waitFor();
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.getByRole('button', { name: /^Keepers\s*0$/ }).waitFor();

  await page.getByLabel('Filter filenames').fill('generated-00');
  await page.waitForFunction(() => document.querySelectorAll('.grid .tile-body').length === 9);
  await page.getByRole('button', { name: 'Add all to album' }).click();
  dialog = page.getByRole('dialog', { name: 'Add all 9 matches to an album' });
  await dialog.getByLabel('Name').fill('Nine');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await nav.getByRole('button', { name: /^Nine\s*9$/ }).click();
  await page.getByRole('heading', { level: 1, name: 'Nine' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.grid .tile-body').length === 9);

  const first = await page.locator('.grid .caption').first().textContent();
  await page.getByRole('button', { name: `Remove from album: ${first}` }).click();
  await page.getByTestId('notice-status').getByText('Photo removed from album. Original file unchanged.').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.grid .tile-body').length === 8);
  await shot('05b-album');

  await page.getByRole('button', { name: 'Delete album' }).click();
  dialog = page.getByRole('dialog', { name: 'Delete this album?' });
  await dialog.getByRole('button', { name: 'Confirm' }).click();
  await page.getByTestId('notice-status').getByText('Album deleted. Original files unchanged.').waitFor();
  await page.getByRole('heading', { level: 1, name: 'All Photos' }).waitFor();
  assert.equal(await nav.getByRole('button', { name: /^Nine/ }).count(), 0);
  await page.waitForFunction(
    (n) => document.querySelector('[data-testid=pager-range]')?.textContent === `1–60 of ${n}`,
    photoCount,
  );
});

test('a category in the sidebar opens All Photos on it, sorted by distance, with its rule', async () => {
  const categories = await rpc('Categories');
  const first = categories[0];
  const nav = page.getByRole('navigation', { name: 'Main' });
  await nav.getByRole('button', { name: new RegExp(`^${first.name}\\s*${first.count}$`) }).click();
  await page.getByRole('heading', { level: 1, name: first.name }).waitFor();
  assert.equal(await page.getByRole('combobox', { name: 'Sort' }).inputValue(), 'distance');
  // With a filter set, the All Photos entry is not marked current.
  assert.equal(await page.getByRole('button', { name: 'All Photos' }).getAttribute('aria-current'), null);
  await page.getByRole('heading', { name: 'No photos match' }).waitFor();
  await page.getByRole('button', { name: 'Category information' }).click();
  await page.getByText(first.query, { exact: true }).waitFor();
  const n = first.examples.length;
  await page.getByText(`CLIP cutoff ${first.clip.toFixed(3)} · ${n} example${n === 1 ? '' : 's'}`).waitFor();
  await page.getByRole('button', { name: 'All Photos' }).click();
  await page.waitForFunction(
    (c) => document.querySelector('[data-testid=pager-range]')?.textContent === `1–60 of ${c}`,
    photoCount,
  );
  assert.equal(await page.getByRole('combobox', { name: 'Sort' }).inputValue(), 'recent');
});

test('a job that finishes while the page shows another view gives exactly one notice', async () => {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  await page.getByRole('button', { name: 'All Photos' }).click();
  await page.getByRole('heading', { level: 1, name: 'All Photos' }).waitFor();
  await page.evaluate(() => {
    window.jobNotices = 0;
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (
            n instanceof Element &&
            (n.matches('[data-testid=notice-job]') || n.querySelector('[data-testid=notice-job]'))
          )
            window.jobNotices++;
    }).observe(document.body, { childList: true, subtree: true });
  });
  const sources = await rpc('Sources');
  await rpc('Rescan', [sources[0].id]);
  await page.getByTestId('notice-job').waitFor();
  assert.match(await page.getByTestId('notice-job').textContent(), /^Import completed \(\d+ processed, 0 issues\)\./);
  // Two more polls see the same finished job and add nothing.
  for (let i = 0; i < 2; i++) await page.waitForResponse((r) => r.url().endsWith('/rpc/Library/Jobs'));
  assert.equal(await page.evaluate(() => window.jobNotices), 1);
  await page.getByRole('button', { name: 'Dismiss job outcome' }).click();
  await page.getByTestId('notice-job').waitFor({ state: 'detached' });
});

test('Settings lists the source, rescans it and forgets it after the confirmation', async () => {
  await page.getByRole('button', { name: 'Settings' }).click();
  // Display preferences apply at once and survive a reload.
  await page.getByLabel('Thumbnail size').fill('200');
  await page.getByLabel('Show filenames').uncheck();
  await page.reload();
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.getByLabel('Thumbnail size').inputValue(), '200');
  assert.equal(await page.getByLabel('Show filenames').isChecked(), false);
  await page.getByRole('button', { name: 'All Photos' }).click();
  await tiles().first().waitFor();
  assert.equal(await page.locator('.grid .caption').count(), 0);
  assert.equal(Math.round((await tiles().first().boundingBox()).width), 200);
  await page.evaluate(() => localStorage.removeItem('ondalux-gallery'));
  await page.reload();
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.getByLabel('Thumbnail size').inputValue(), '148');

  const sources = page.getByRole('list', { name: 'Sources' });
  await sources.getByText(photoDir).waitFor();
  await sources.getByText('Available').waitFor();
  await shot('06-settings');

  await sources.getByRole('button', { name: `Rescan ${photoDir}` }).click();
  await page
    .getByTestId('notice-job')
    .getByText(/^Import completed/)
    .waitFor();
  await page.getByRole('list', { name: 'Recent jobs' }).getByText('Import').first().waitFor();

  await sources.getByRole('button', { name: `Forget ${photoDir}` }).click();
  const confirm = page.getByRole('dialog', { name: 'Forget this source?' });
  await confirm
    .getByText('Photos indexed only from this source are removed from the catalog. Original files are kept.')
    .waitFor();
  // The safe choice has the focus first.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await shot('07-confirm-forget');
  await confirm.getByRole('button', { name: 'Confirm' }).click();
  await page.getByTestId('notice-status').getByText('Source forgotten. Original files unchanged.').waitFor();
  await page.getByText('Add a folder or photos to begin.').waitFor();
  assert.ok(existsSync(join(photoDir, 'rocket.jpg')));

  await page.getByRole('button', { name: 'All Photos' }).click();
  await page.getByRole('heading', { name: 'Add your first photos' }).waitFor();
});

test('a backup asked for from Settings is saved through the in-page save dialog', async () => {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Back up SQLite…' }).click();
  const dialog = await chooseInDialog(dataDir);
  const nameField = dialog.getByLabel('File name');
  assert.equal(await nameField.inputValue(), 'ondalux-library.sqlite3');
  await nameField.fill('from-the-page.sqlite3');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.waitForFunction(() => !document.querySelector('.topbar .button:disabled'));
  assert.ok(existsSync(join(dataDir, 'from-the-page.sqlite3')));
});

test('a dialog answered by another client closes in the page', async () => {
  await page.getByRole('button', { name: 'Back up SQLite…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const pending = await (await fetch(`${origin}/dialogs`, { headers: { Authorization: `Bearer ${token}` } })).json();
  assert.equal(pending.length, 1);
  const answered = await fetch(`${origin}/dialogs/${pending[0].id}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'X-Ondalux-Call': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify({ cancel: true }),
  });
  assert.equal(answered.status, 204);
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('notice-error').count(), 0);
});

test('the frame holds at the smallest window size', async () => {
  await page.setViewportSize({ width: 720, height: 500 });
  await page.getByRole('button', { name: 'All Photos' }).click();
  await page.getByRole('heading', { name: 'Add your first photos' }).waitFor();
  const overflow = await page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
  );
  assert.equal(overflow, 0);
  const addFolder = await page.getByRole('button', { name: 'Add folder' }).boundingBox();
  assert.ok(addFolder && addFolder.x + addFolder.width <= 720, JSON.stringify(addFolder));
  await shot('08-small-window');

  // The same with photos and with the viewer open.
  await page.getByRole('button', { name: 'Choose a folder' }).click();
  const dialog = await chooseInDialog(photoDir);
  await shot('09-small-dialog');
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.waitForFunction(
    (n) => document.querySelector('[data-testid=pager-range]')?.textContent === `1–60 of ${n}`,
    photoCount,
  );
  assert.equal(
    await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth),
    0,
  );
  await shot('10-small-library');
  await tiles().first().dblclick();
  const viewer = page.getByRole('dialog');
  await viewer.getByText('Original file available').waitFor();
  const close = await viewer.getByRole('button', { name: 'Close viewer' }).boundingBox();
  assert.ok(close && close.x + close.width <= 720 && close.y >= 0, JSON.stringify(close));
  await shot('11-small-viewer');
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
});

test('a folder with a corrupt file shows its placeholder beside the real photo', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const mixed = join(dataDir, 'Pictures', 'Mixed');
  mkdirSync(mixed);
  writeFileSync(join(mixed, 'mixed-good.jpg'), jpegVariant(readFileSync(join(samples, 'rocket.jpg')), 'mixed'));
  // A JPEG start marker and then nothing a decoder can use.
  writeFileSync(
    join(mixed, 'mixed-corrupt.jpg'),
    Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]), Buffer.alloc(64, 0x5a)]),
  );
  await page.getByRole('button', { name: 'Add folder' }).click();
  const dialog = await chooseInDialog(mixed);
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  await page
    .getByTestId('notice-job')
    .getByText(/^Import completed with issues \(2 processed, 1 issue\)\./)
    .waitFor();

  await page.getByLabel('Filter filenames').fill('mixed-');
  await page.getByRole('combobox', { name: 'Sort' }).selectOption('name');
  await page.waitForFunction(() => document.querySelectorAll('.grid .tile-body').length === 2);
  const { photos } = await rpc('Browse', [
    {
      category: '',
      album: '',
      name: 'mixed-corrupt',
      tags: [],
      allTags: false,
      sort: 'name',
      offset: 0,
      limit: 60,
      runId: '',
      outcome: '',
      runCategory: '',
    },
  ]);
  assert.equal(photos.length, 1);
  const [corrupt] = photos;
  assert.equal(corrupt.status, 'unreadable');
  assert.ok(corrupt.problem);

  const good = page.getByRole('button', { name: 'Open mixed-good.jpg' });
  await page.waitForFunction(() => {
    const img = document.querySelector('.grid [aria-label="Open mixed-good.jpg"] img');
    return img?.complete && img.naturalWidth > 0;
  });
  assert.equal(await good.getByText("Can't read this file").count(), 0);
  const placeholder = page.getByRole('button', { name: 'Open mixed-corrupt.jpg' });
  await placeholder.getByText("Can't read this file").waitFor();
  assert.equal(await placeholder.locator('img').count(), 0);
  assert.equal(await placeholder.locator('.thumb-placeholder').getAttribute('title'), corrupt.problem);
  await imagesSettled(page);
  await shot('12-unreadable-tile');

  await placeholder.dblclick();
  const viewer = page.getByRole('dialog');
  await viewer.getByRole('heading', { name: 'mixed-corrupt.jpg' }).waitFor();
  await viewer.locator('.viewer-stage').getByText(corrupt.problem).waitFor();
  assert.equal(await viewer.locator('.viewer-stage img').count(), 0);
  await shot('13-unreadable-viewer');
  await page.keyboard.press('ArrowRight');
  await viewer.getByRole('heading', { name: 'mixed-good.jpg' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.viewer-stage img')?.naturalWidth > 0);
  await imagesSettled(page);
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
});

// End-to-end: the rough edges of the interface a new user meets first. Empty lists say what
// will appear and offer the action that fills them; a tab without the token gets one page that
// says how to get in; review cards keep their contents inside at every common width; the
// viewer closes with Escape after any of its actions; the keyboard reaches triage cards, the
// in-page file dialog and the rule editor; a slow reference search can be cancelled; and the
// job bar leaves a categorization run to its report.
import { existsSync, mkdirSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  chooseInDialog,
  importFolder,
  program,
  rpc,
  samplePhotos,
  samples,
  session,
  settled,
  shots,
} from './harness.mjs';
import { watchPage } from './page-problems.mjs';

const slowPack = resolve(dirname(program), 'test-packs/clip-slow.zip');
before(() => assert.ok(existsSync(slowPack), `build the test packs first: ${slowPack} is missing`));

let page;
let server;
let dataDir;
let browser;
// Every call the page makes, by operation name.
const called = [];
session('ondalux-e2e-interface-', {
  timeout: 30000,
  ready: (live) => {
    ({ page, server, dataDir, browser } = live);
    page.on('request', (r) => {
      const m = /\/rpc\/Library\/(\w+)$/.exec(new URL(r.url()).pathname);
      if (m) called.push(m[1]);
    });
  },
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const nav = (name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: typeof name === 'string' });
const heading = (name) => page.getByRole('heading', { level: 1, name, exact: true });
const LONG = 'photos of very long red things with a name that will not fit on any card';

test('a tab opened without the token shows one page that says to open the printed address', async () => {
  const context = await browser.newContext();
  const tab = await context.newPage();
  const problems = await watchPage(tab);
  await tab.goto(`${server.origin}/`);
  await tab.getByRole('heading', { name: 'Open the address Ondalux printed' }).waitFor();
  assert.equal(await tab.getByText('ondalux --serve').count(), 1);
  // No interface behind it: no navigation, no notices, no calls that would be refused.
  assert.equal(await tab.getByRole('navigation').count(), 0);
  assert.equal(await tab.locator('.notice').count(), 0);
  assert.deepEqual(problems.take(), []);
  await tab.screenshot({ path: join(shots, '70-no-token.png') });

  // An address of another run is refused by the server with a page that says the same.
  const stale = await tab.goto(`${server.origin}/?token=${'1'.repeat(64)}`);
  assert.equal(stale.status(), 401);
  await tab.getByRole('heading', { name: 'Open the address Ondalux printed' }).waitFor();
  await context.close();
});

test('every empty list says what will appear and offers the action that fills it', async () => {
  await page.goto(server.url);
  await heading('All Photos').waitFor();
  // Browser mode has no drop target for files from outside.
  await page.getByText('Choose a folder to add photos. Ondalux keeps the originals in place.').waitFor();
  assert.equal(await page.getByText('drop photos here', { exact: false }).count(), 0);

  const cases = [
    {
      view: 'Semantic Search',
      text: 'Add photos to find them by a description or an example image.',
      action: 'Choose a folder',
      leads: 'dialog',
    },
    {
      view: 'Duplicates',
      text: 'Install a model and index your photos before comparing them.',
      action: 'Model options',
      leads: 'Settings',
    },
    {
      view: /^Uncategorized/,
      text: 'Unmatched photos and analysis issues will appear here.',
      action: 'Categorize photos',
      leads: 'Categorize',
    },
    {
      view: 'Visualize',
      text: 'Install a model and index your photos to see clusters.',
      action: 'Model options',
      leads: 'Settings',
    },
    {
      view: 'Categories',
      text: 'Add photos and Ondalux sorts them into your 35 categories.',
      action: 'Choose a folder',
      leads: 'dialog',
    },
  ];
  for (const c of cases) {
    await nav(c.view).click();
    const empty = page.locator('.empty-state').filter({ hasText: c.text });
    await empty.waitFor();
    await shot(`71-empty-${String(c.view).replace(/\W+/g, '').toLowerCase()}`);
    await empty.getByRole('button', { name: c.action }).click();
    if (c.leads === 'dialog') {
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    } else {
      await heading(c.leads).waitFor();
    }
  }
  // The categories exist but hold no photo: no wall of blank cards.
  await nav('Categories').click();
  await page.getByRole('heading', { name: 'No categorized photos yet' }).waitFor();
  assert.equal(await page.locator('.gallery-card').count(), 0);
  // Clusters come from a model's embeddings: without one nothing is asked for.
  assert.equal(called.includes('Cluster'), false);
});

test('review cards keep their contents inside at every common width', async () => {
  const photos = join(dataDir, 'Pictures', 'Samples');
  const count = samplePhotos(photos, 4);
  for (const c of await rpc(server, 'Categories')) await rpc(server, 'DeleteCategory', [c.id]);
  // Rules nothing meets: every photo waits for review, with long suggestions.
  await rpc(server, 'SaveCategory', [
    { id: '', name: LONG, query: 'a photo of something red', clip: 0.01, siglip: 0.01 },
  ]);
  await rpc(server, 'SaveCategory', [
    { id: '', name: 'blues', query: 'a photo of something blue', clip: 0.01, siglip: 0.01 },
  ]);
  await rpc(server, 'InstallDemoModel');
  assert.equal((await settled(server)).state, 'completed');
  await nav('All Photos').click();
  await importFolder(page, photos, count);

  await nav(/^Uncategorized/).click();
  const list = page.getByRole('list', { name: 'Photos to review' });
  await list.getByRole('listitem').first().getByRole('button', { name: LONG }).waitFor();
  for (const width of [1024, 1440, 1920]) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForFunction(() => document.querySelector('.triage-card img')?.complete);
    const outside = await page.evaluate(() =>
      [...document.querySelectorAll('.triage-card')].flatMap((card) => {
        const box = card.getBoundingClientRect();
        return [...card.querySelectorAll('*')]
          .map((el) => ({ el, r: el.getBoundingClientRect() }))
          .filter(({ r }) => r.width > 0 && (r.right > box.right + 0.5 || r.left < box.left - 0.5))
          .map(
            ({ el, r }) =>
              `${el.tagName.toLowerCase()}.${el.className} ends ${Math.round(r.right - box.right)} px past its card`,
          );
      }),
    );
    assert.deepEqual(outside, [], `at ${width} px`);
    await shot(`72-triage-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('Enter on a review card opens it, and the viewer closes with Escape after each of its actions', async () => {
  const list = page.getByRole('list', { name: 'Photos to review' });
  const viewer = page.getByRole('dialog');
  let assigned = '';
  const actions = [
    {
      action: 'Suggest categories',
      done: () => viewer.getByRole('list', { name: 'Suggested categories' }).waitFor(),
    },
    {
      action: 'Assign',
      before: () => viewer.getByRole('combobox', { name: 'Assign to' }).selectOption({ label: 'blues' }),
      done: () => viewer.getByText('Assignment saved.').waitFor(),
    },
    {
      action: 'Undo',
      done: () => page.waitForResponse((r) => r.url().endsWith('/rpc/Library/Undo')),
    },
  ];
  for (const a of actions) {
    // The first card each time: an assigned photo leaves the list, and Undo brings it back.
    const card = list.getByRole('listitem').first();
    const name = await card.getAttribute('aria-label');
    if (a.action === 'Assign') assigned = name;
    await card.focus();
    await page.keyboard.press('Enter');
    await viewer.getByRole('heading', { name }).waitFor();
    await a.before?.();
    const done = a.done();
    await viewer.getByRole('button', { name: a.action, exact: true }).click();
    await done;
    if (a.action === 'Assign') await shot('73-viewer-assigned');
    await page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
  }
  // The assignment and its undo went through.
  const [back] = (await rpc(server, 'Browse', [{ name: assigned, limit: 1 }])).photos;
  assert.equal(back.category, '');
  await list.getByRole('listitem', { name: assigned }).waitFor();
});

test('an empty album says how to fill it', async () => {
  await page.getByRole('button', { name: 'Create empty album' }).click();
  const dialog = page.getByRole('dialog', { name: 'New album' });
  await dialog.getByLabel('Name').fill('Later');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await nav(/^Later/).click();
  await heading('Later').waitFor();
  await page.getByRole('heading', { name: 'This album is empty' }).waitFor();
  await page.getByText('Add photos from All Photos or a search.').waitFor();
  assert.equal(await page.getByText('Try changing the filters', { exact: false }).count(), 0);
  await page.getByRole('button', { name: 'Browse photos' }).click();
  await heading('All Photos').waitFor();
});

test('the in-page file dialog is one Tab stop, arrows move in it and Enter opens a folder', async () => {
  const root = join(dataDir, 'Pictures', 'Tree');
  for (const sub of ['alpha', 'beta', 'gamma']) mkdirSync(join(root, sub, 'inner'), { recursive: true });
  samplePhotos(join(root, 'beta'));
  await page.getByRole('button', { name: 'Add folder' }).click();
  const dialog = await chooseInDialog(page, root);
  const entries = dialog.getByRole('list', { name: 'Folder contents' });
  const focused = () => page.evaluate(() => document.activeElement?.textContent ?? '');
  assert.deepEqual(await entries.getByRole('button').evaluateAll((b) => b.map((e) => e.tabIndex)), [0, -1, -1]);
  await entries.getByRole('button', { name: 'alpha/' }).focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'beta/');
  await page.keyboard.press('End');
  assert.equal(await focused(), 'gamma/');
  await page.keyboard.press('ArrowUp');
  // Tab leaves the list from wherever the focus is in it.
  await page.keyboard.press('Tab');
  assert.equal(await entries.evaluate((ul) => ul.contains(document.activeElement)), false);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'beta/');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    (f) => document.querySelector('.dialog-entries')?.getAttribute('data-folder') === f,
    join(root, 'beta'),
  );
  // The folder chooser lists files for orientation only; the focus lands on the first folder.
  await page.waitForFunction(() => document.activeElement?.textContent === 'inner/');
  assert.equal(await entries.locator('button[tabindex="0"]').count(), 1);
  await shot('74-file-dialog-keyboard');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('New category puts the keyboard on its Name', async () => {
  await nav('Edit Rules').click();
  await page.getByRole('button', { name: 'New category' }).click();
  const name = page.getByRole('form', { name: 'New category' }).getByRole('textbox', { name: 'Name' });
  await page.waitForFunction(() => document.activeElement?.closest('label')?.textContent?.startsWith('Name'));
  await page.keyboard.type('sunsets');
  assert.equal(await name.inputValue(), 'sunsets');
});

test('a slow reference search shows its progress and can be cancelled', async () => {
  // The slow pack takes seconds per colourful image, the reference included.
  await nav('Settings').click();
  await page.getByRole('region', { name: 'Local models' }).getByRole('button', { name: 'Import signed pack…' }).click();
  let dialog = await chooseInDialog(page, dirname(slowPack));
  await dialog.getByRole('button', { name: basename(slowPack), exact: true }).click();
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await settled(server)).state, 'completed');

  await nav('Semantic Search').click();
  await page.getByRole('button', { name: 'Reference', exact: true }).click();
  dialog = await chooseInDialog(page, samples);
  await dialog.getByRole('button', { name: 'coffee.png', exact: true }).click();
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByRole('img', { name: 'Reference coffee.png' }).waitFor();
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByRole('status').getByText('Searching…').waitFor();
  for (const control of ['Crop', 'Remove reference']) {
    assert.equal(await page.getByRole('button', { name: control, exact: true }).isDisabled(), true, control);
  }
  await shot('75-search-busy');
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await page.getByRole('button', { name: 'Search', exact: true }).waitFor();
  assert.equal(await page.getByText('Searching…').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Crop', exact: true }).isEnabled(), true);
  assert.equal(await page.getByRole('region', { name: 'Search results' }).count(), 0);
  // The search the page stopped waiting for may still finish in the service: let it.
  await page.waitForResponse((r) => r.url().endsWith('/rpc/Library/Search'), { timeout: 120000 });
});

test('the job bar leaves a running categorization to the report that shows it', async () => {
  const [source] = await rpc(server, 'Sources');
  const preview = await rpc(server, 'PreviewCategorize', [[], [source.id], []]);
  const job = await rpc(server, 'StartCategorize', [preview.id, 1]);
  const bar = page.locator('.jobbar');
  try {
    await nav('All Photos').click();
    await bar.getByRole('button', { name: 'View run' }).waitFor();
    await bar.getByRole('button', { name: 'View run' }).click();
    await page.getByRole('heading', { name: 'Categorizing', exact: true }).waitFor();
    await page.getByRole('button', { name: 'Cancel categorization' }).waitFor();
    // Polls go on while the run does; the bar never comes back over its own report.
    for (let i = 0; i < 3; i++) {
      await page.waitForResponse((r) => r.url().endsWith('/rpc/Library/Jobs'));
      assert.equal(await bar.count(), 0);
    }
    await shot('76-run-without-jobbar');
    // Elsewhere the bar is back.
    await nav('Statistics').click();
    await bar.waitFor();
  } finally {
    await rpc(server, 'CancelCategorize', [job.id]);
    await settled(server);
  }
});

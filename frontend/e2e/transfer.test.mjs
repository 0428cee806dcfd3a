// End-to-end: a library exported from one running program and imported into another on a fresh
// data directory after its photos moved, through the page's own dialogs; the statistics view
// and the sidebar badge; and ondaluxctl beside the running program.
import { execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, renameSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  chooseInDialog,
  importFolder,
  jpegVariant,
  program,
  rpc,
  samples,
  session,
  shots,
  stopServer,
} from './harness.mjs';

const ctl = resolve(dirname(program), 'ondaluxctl');
const PHOTOS = 12;

let root;
let page;
const live = session('ondalux-e2e-transfer-', {
  serve: false,
  ready: (l) => ({ dataDir: root, page } = l),
  prepare(dir) {
    const trip = join(dir, 'Pictures', 'Trip');
    mkdirSync(trip, { recursive: true });
    const base = readFileSync(join(samples, 'rocket.jpg'));
    for (let i = 1; i <= PHOTOS; i++)
      writeFileSync(join(trip, `photo-${String(i).padStart(2, '0')}.jpg`), jpegVariant(base, i));
  },
});

async function serve(dataDir) {
  const s = await live.serve(dataDir);
  await page.goto(s.url);
  await page.getByRole('heading', { name: 'All Photos', level: 1 }).waitFor();
  return s;
}

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const sidebar = () => page.getByRole('navigation', { name: 'Main' });
const idle = () => page.waitForFunction(() => !document.querySelector('.topbar .button:disabled'));

test('export, move the photos, import elsewhere, and read the statistics', async () => {
  const first = await serve(join(root, 'first'));
  await importFolder(page, join(root, 'Pictures', 'Trip'), PHOTOS);

  await sidebar().getByRole('button', { name: 'Statistics' }).click();
  // The view shows the statistics of the refresh that opening it made.
  const count = (label, value) =>
    page
      .locator('.stat-count', { hasText: label })
      .locator('dd')
      .filter({ hasText: new RegExp(`^${value}$`) })
      .waitFor();
  await count('Photos', PHOTOS);
  await count('Import sessions', 1);
  await page.getByText('No calculated assignments').waitFor();
  await page.getByRole('list', { name: 'Recent imports' }).getByRole('listitem').waitFor();
  assert.equal(await page.getByRole('list', { name: 'Recent imports' }).getByRole('listitem').count(), 1);
  await shot('transfer-01-statistics');

  await sidebar().getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Export library…' }).click();
  let dialog = await chooseInDialog(page, join(root, 'Pictures'));
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  // The save dialog follows at once in the same place.
  await page.getByRole('dialog', { name: 'Save Ondalux library archive' }).waitFor();
  dialog = await chooseInDialog(page, root);
  assert.equal(await dialog.getByLabel('File name').inputValue(), 'ondalux-library.json');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await idle();
  const archive = JSON.parse(readFileSync(join(root, 'ondalux-library.json'), 'utf8'));
  assert.equal(archive.schema, 1);
  assert.equal(archive.photos.length, PHOTOS);
  assert.ok(archive.photos.every((p) => p.relative.startsWith('Trip/')));
  // The page leaves the first program before it stops, so its event stream is not cut off.
  await page.goto('about:blank');
  await stopServer(first.child);

  // The photos move to another parent folder, and one of them is lost on the way.
  mkdirSync(join(root, 'Moved'));
  renameSync(join(root, 'Pictures', 'Trip'), join(root, 'Moved', 'Trip'));
  unlinkSync(join(root, 'Moved', 'Trip', 'photo-07.jpg'));

  const second = await serve(join(root, 'second'));
  await sidebar().getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Import library…' }).click();
  dialog = await chooseInDialog(page, root);
  await dialog.getByRole('button', { name: 'ondalux-library.json' }).click();
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByRole('dialog', { name: 'Locate the parent folder of the transferred photos' }).waitFor();
  dialog = await chooseInDialog(page, join(root, 'Moved'));
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByText(`${PHOTOS} imported · 1 original needs to be located.`).waitFor();
  const unresolved = page.getByRole('list', { name: 'Unavailable originals' }).getByRole('listitem');
  assert.deepEqual(await unresolved.allTextContents(), ['photo-07.jpg']);
  await shot('transfer-02-imported');

  const stats = await rpc(second, 'Stats');
  assert.equal(stats.total, PHOTOS);
  assert.equal(stats.uncategorized, PHOTOS);
  const browse = await rpc(second, 'Browse', [
    {
      category: '',
      album: '',
      name: '',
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
  assert.equal(browse.photos.filter((p) => p.status === 'ready').length, PHOTOS - 1);

  // ondaluxctl reads beside the running program and prints what the service answers.
  const run = promisify(execFile);
  const env = { ...process.env, ONDALUX_DATA_DIR: join(root, 'second') };
  const printed = await run(ctl, ['stats', '--json'], { env });
  assert.deepEqual(JSON.parse(printed.stdout), stats);
  const backup = join(root, 'backup.sqlite3');
  copyFileSync(join(root, 'first', 'library.sqlite3'), backup);
  await assert.rejects(run(ctl, ['restore-backup', backup], { env }), (e) => {
    assert.equal(e.code, 1);
    assert.match(e.stderr, /another Ondalux process is using this catalog; quit it first\n$/);
    return true;
  });
  assert.deepEqual(
    readdirSync(join(root, 'second')).filter((n) => n.startsWith('before-restore-')),
    [],
  );
});

// End-to-end: copies of one photo are found as a duplicate group in the Duplicates view, a
// keeper is chosen in the comparison, and the decision is undone; the files stay as they were.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { chooseInDialog, jpegVariant, launchBrowser, program, rpc, samples, shots, startServer, stopServer } from './harness.mjs';
import { watchPage } from './page-problems.mjs';

let server;
let dataDir;
let browser;
let page;
let problems;

before(async () => {
  assert.ok(existsSync(program), `build the program first: ${program} is missing`);
  mkdirSync(shots, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'ondalux-e2e-duplicates-'));
  server = await startServer(dataDir);
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(20000);
  problems = watchPage(page);
});

afterEach(() => {
  assert.deepEqual(problems.take(), []);
});

after(async () => {
  await browser?.close();
  await stopServer(server?.child);
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

/** Waits until job ID has ended and returns its record. */
async function ended(id) {
  for (;;) {
    const job = (await rpc(server, 'Jobs')).find((j) => j.id === id);
    if (job && job.state !== 'running') return job;
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('copies of one photo form a group; a keeper is saved from the comparison and undone', async () => {
  // Development builds carry the generated colour pack beside the program.
  const installed = await ended((await rpc(server, 'InstallDemoModel')).id);
  assert.equal(installed.state, 'completed', installed.detail);

  const photos = join(dataDir, 'Pictures', 'Copies');
  mkdirSync(photos, { recursive: true });
  let count = 0;
  for (const name of readdirSync(samples).filter((n) => /\.(png|jpe?g)$/i.test(n))) {
    copyFileSync(join(samples, name), join(photos, name));
    count++;
  }
  const base = readFileSync(join(samples, 'rocket.jpg'));
  for (let i = 1; i <= 2; i++, count++) writeFileSync(join(photos, `rocket-copy-${i}.jpg`), jpegVariant(base, i));
  const before = readdirSync(photos).map((n) => [n, statSync(join(photos, n)).mtimeMs]);

  await page.goto(server.url);
  await page.getByRole('button', { name: 'Choose a folder' }).click();
  const dialog = await chooseInDialog(page, photos);
  await dialog.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.getByTestId('notice-job').getByText(`Import completed (${count} processed, 0 issues).`).waitFor();

  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Duplicates' }).click();
  await page.getByText('Choose how close a match you want, then start a review.').waitFor();
  await page.getByLabel('Similarity').selectOption({ label: 'Near-identical' });
  await page.getByRole('button', { name: 'Find similar photos' }).click();
  await page.getByText(/^Scan completed\. \d+ duplicate groups? found\.$/).waitFor();

  const groups = await rpc(server, 'Duplicates', [{ category: '' }, 0.08]);
  const names = new Map((await rpc(server, 'Browse', [{ limit: 200 }])).photos.map((p) => [p.id, p.name]));
  const rocket = groups.find((g) => g.photos.some((id) => names.get(id) === 'rocket-copy-1.jpg'));
  assert.ok(rocket, 'the copies form a group');
  assert.deepEqual(rocket.photos.map((id) => names.get(id)).filter((n) => n.startsWith('rocket')).sort(),
    ['rocket-copy-1.jpg', 'rocket-copy-2.jpg', 'rocket.jpg']);

  const row = page.getByRole('listitem').filter({ hasText: 'rocket-copy-1.jpg' });
  await row.getByText(`Distance span ${rocket.span.toFixed(3)}`).waitFor();
  await shot('40-duplicate-groups');
  await row.getByRole('button', { name: 'Compare' }).click();
  const compare = page.getByRole('dialog', { name: `Reviewing ${rocket.photos.length} photos` });
  await compare.getByRole('figure', { name: 'Left photo' }).getByRole('img').waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.compare-side img')].every((i) => i.complete && i.naturalWidth > 0));
  await shot('41-duplicate-compare');
  await compare.getByRole('button', { name: 'Keep left photo' }).click();
  await page.getByText('Keeper saved. Original files are unchanged.').waitFor();
  const kept = (await rpc(server, 'Duplicates', [{ category: '' }, 0.08])).find((g) => g.key === rocket.key);
  assert.deepEqual(kept.review, { action: 'keep', keeper: rocket.photos[0] });

  await page.getByRole('tab', { name: /^Reviewed \(\d+\)$/ }).click();
  const reviewed = page.getByRole('listitem').filter({ hasText: 'rocket-copy-1.jpg' });
  await reviewed.getByText('Keeper saved', { exact: true }).waitFor();
  await reviewed.getByRole('button', { name: 'Undo review' }).click();
  await page.getByText('Review undone. Original files are unchanged.').waitFor();
  const undone = (await rpc(server, 'Duplicates', [{ category: '' }, 0.08])).find((g) => g.key === rocket.key);
  assert.equal(undone.review, undefined);
  await shot('42-duplicate-undone');

  assert.deepEqual(readdirSync(photos).map((n) => [n, statSync(join(photos, n)).mtimeMs]), before);
});


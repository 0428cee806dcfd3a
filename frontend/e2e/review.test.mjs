// End-to-end: with the demo colour model, editing a rule redraws its match preview before
// anything is saved, and a photo assigned from the Uncategorized view comes back with undo.
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { importFolder, rpc, samplePhotos, session, settled, shots } from './harness.mjs';

let page;
let server;
let dataDir;
session('ondalux-e2e-review-', { ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });
const nav = (name) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true });

async function uncategorized() {
  const page1 = await rpc(server, 'Browse', [{ category: 'uncategorized', limit: 200 }]);
  return page1.total;
}

test('a rule preview follows edits, and a triage assignment is undone', async () => {
  const photos = join(dataDir, 'Pictures', 'Samples');
  const count = samplePhotos(photos);

  // One rule so strict that nothing matches: every photo goes to review.
  for (const c of await rpc(server, 'Categories')) await rpc(server, 'DeleteCategory', [c.id]);
  await rpc(server, 'SaveCategory', [
    { id: '', name: 'reds', query: 'a photo of something red', clip: 0.01, siglip: 0.01 },
  ]);
  await rpc(server, 'InstallDemoModel');
  assert.equal((await settled(server)).state, 'completed');

  await page.goto(server.url);
  await importFolder(page, photos, count);
  assert.equal(await uncategorized(), count);

  // Edit Rules: the preview, once shown, follows the cutoff as it is typed.
  await nav('Edit Rules').click();
  await page.getByRole('button', { name: 'Edit reds' }).click();
  const editor = page.getByRole('form', { name: 'Edit rule' });
  await editor.getByRole('button', { name: 'Preview matches' }).click();
  await editor.getByText(`0 of ${count} indexed photos meet the cutoff.`).waitFor();
  await editor.getByRole('spinbutton', { name: 'CLIP cutoff' }).fill('2');
  await editor.getByText(`${count} of ${count} indexed photos meet the cutoff.`).waitFor();
  await editor.getByRole('textbox', { name: 'Description' }).fill('a photo of something blue');
  await page.waitForResponse((r) => r.url().endsWith('/rpc/Library/MatchPreview'));
  await editor.getByText(`${count} of ${count} indexed photos meet the cutoff.`).waitFor();
  await shot('30-rule-preview');
  const [saved] = await rpc(server, 'Categories');
  assert.equal(saved.clip, 0.01, 'previewing saves nothing');
  assert.equal(saved.query, 'a photo of something red');

  // Uncategorized: assign the first photo through its suggestion, then undo.
  // The entry carries the count of photos waiting, so its name starts with the label.
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('button', { name: /^Uncategorized/ })
    .click();
  const list = page.getByRole('list', { name: 'Photos to review' });
  const first = list.getByRole('listitem').first();
  const name = await first.getAttribute('aria-label');
  await first.getByRole('button', { name: 'reds', exact: true }).click();
  await page.getByText(`${name} assigned to reds.`).waitFor();
  await list.getByRole('listitem', { name }).waitFor({ state: 'detached' });
  assert.equal(await uncategorized(), count - 1);
  await shot('31-triage-assigned');

  await page.getByRole('button', { name: 'Undo assignment' }).click();
  await list.getByRole('listitem', { name }).waitFor();
  assert.equal(await uncategorized(), count);
  const back = (await rpc(server, 'Browse', [{ name, limit: 1 }])).photos[0];
  assert.equal(back.category, '');
  assert.equal(back.manual, false);
  await shot('32-triage-undone');
});

// End-to-end: tagging a real library with the shipped detectors and the system's tesseract,
// filtering All Photos by a tag and finding a photo by the text printed in it.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { importFolder, samples, session } from './harness.mjs';

let photoDir;

// Black printed lines on white, rendered with libvips' text tool.
function renderReceipt(folder) {
  const text = join(folder, '..', 'text.png');
  const inverted = join(folder, '..', 'inverted.png');
  execFileSync('vips', ['text', text, 'CORNER MARKET\nRECEIPT NO 48213\nTOTAL 12.50', '--dpi', '300']);
  execFileSync('vips', ['invert', text, inverted]);
  execFileSync('vips', [
    'embed',
    inverted,
    join(folder, 'receipt.png'),
    '40',
    '40',
    '1000',
    '400',
    '--extend',
    'white',
  ]);
}

let page;
session('ondalux-e2e-tags-', {
  timeout: 30000,
  prepare(dataDir) {
    photoDir = join(dataDir, 'Pictures', 'Mixed');
    mkdirSync(photoDir, { recursive: true });
    for (const name of ['astronaut.png', 'chelsea.png', 'coffee.png'])
      copyFileSync(join(samples, name), join(photoDir, name));
    renderReceipt(photoDir);
  },
  async ready(live) {
    page = live.page;
    await page.goto(live.server.url);
  },
});

const sidebar = () => page.getByRole('navigation', { name: 'Main' });

test('tagging the library fills the tag table with faces and text', async () => {
  await importFolder(page, photoDir, 4);

  await sidebar().getByRole('button', { name: 'Tags & OCR' }).click();
  await page.getByRole('heading', { name: 'No tags yet' }).waitFor();
  const ocr = page.locator('label.field', { hasText: 'OCR' });
  await ocr.getByText('Available').waitFor();
  await page.getByRole('button', { name: 'Tag missing' }).click();
  await page
    .getByTestId('notice-job')
    .getByText(/\(4 processed, 0 issues\)\. Tags updated/)
    .waitFor();
  const table = page.locator('table.data-table');
  await table.getByRole('button', { name: 'has face' }).waitFor();
  await table.getByRole('button', { name: 'text detected' }).waitFor();
  assert.equal(await table.getByRole('button', { name: 'face', exact: true }).count(), 0);
});

test('the facet panel filters All Photos by a tag', async () => {
  await sidebar().getByRole('button', { name: 'All Photos' }).click();
  await page.getByText('4 photos').waitFor();
  await page.getByRole('button', { name: 'Filter by tags' }).click();
  const facets = page.getByRole('list', { name: 'Available tags' });
  await facets.getByRole('button', { name: /has face/ }).click();
  await page.getByText('1 photo', { exact: true }).waitFor();
  assert.equal(await page.locator('.grid .tile-body').count(), 1);
  await page.getByRole('button', { name: 'Clear tags' }).click();
  await page.getByText('4 photos').waitFor();
});

test('a phrase printed in a photo finds it', async () => {
  await sidebar().getByRole('button', { name: 'Semantic Search' }).click();
  await page.getByRole('tab', { name: 'Text in photos' }).click();
  await page.getByText('Run Tag missing to read text from more photos.').waitFor();
  await page.getByRole('searchbox', { name: 'Find text in photos' }).fill('receipt no 48213');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  const matches = page.getByRole('list', { name: 'Matches' });
  await matches.getByText('receipt.png').waitFor();
  assert.equal(await matches.getByRole('listitem').count(), 1);
  assert.match(await matches.locator('mark').first().textContent(), /^receipt$/i);
  await page.getByText('1 match', { exact: true }).waitFor();
});

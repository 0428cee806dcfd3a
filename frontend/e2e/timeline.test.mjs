// End-to-end: All Photos sorted by the date each photo was taken, newest and oldest first, with
// month headings, the photos without a date last under their own label, and the year scrubber
// jumping across pages. The dates are written into copies of a sample photo as EXIF here.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { dateExif, withExif } from './exif.mjs';
import { importFolder, jpegVariant, samples, session, shots } from './harness.mjs';

// 70 photos: 30 of 2023 (five in each of January to June), 25 of 2021 (in March), 9 of 2019
// (in November) and 6 without a date; newest first they fill one page of 60 and 10 of the next.
const dated = [
  ...Array.from({ length: 30 }, (_, i) => ({ year: 2023, month: 1 + Math.floor(i / 5), day: 1 + (i % 5) })),
  ...Array.from({ length: 25 }, (_, i) => ({ year: 2021, month: 3, day: 1 + i })),
  ...Array.from({ length: 9 }, (_, i) => ({ year: 2019, month: 11, day: 1 + i })),
];
const UNDATED = 6;
const TOTAL = dated.length + UNDATED;
const two = (n) => String(n).padStart(2, '0');

let page;
let server;
let dataDir;
session('ondalux-e2e-timeline-', { timeout: 30000, ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

// The month as the page's locale names it, the way the grid should head it.
const monthName = (year, month) =>
  page.evaluate(
    ([y, m]) =>
      new Date(Date.UTC(y, m - 1, 1)).toLocaleDateString(undefined, {
        month: 'long',
        year: 'numeric',
        timeZone: 'UTC',
      }),
    [year, month],
  );

const headings = () => page.locator('.grid .date-heading h3').allTextContents();
const scrubber = () => page.getByRole('navigation', { name: 'Jump to year' });
const range = () => page.getByTestId('pager-range').textContent();

// Whether LOCATOR lies within the visible part of the scrolling content.
const inView = (locator) =>
  locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const content = el.closest('.content')?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
    return box.top >= content.top - 1 && box.bottom <= content.bottom + 1;
  });

test('date sorts head the months, list undated photos last and jump by year', async () => {
  const photos = join(dataDir, 'photos');
  mkdirSync(photos, { recursive: true });
  const base = readFileSync(join(samples, 'rocket.jpg'));
  dated.forEach(({ year, month, day }, i) => {
    const taken = `${year}:${two(month)}:${two(day)} 12:00:00`;
    writeFileSync(
      join(photos, `taken-${year}-${two(month)}-${two(day)}.jpg`),
      withExif(jpegVariant(base, i), dateExif(taken, '+02:00')),
    );
  });
  for (let i = 1; i <= UNDATED; i++) writeFileSync(join(photos, `undated-${i}.jpg`), jpegVariant(base, 1000 + i));
  await page.goto(server.url);
  await importFolder(page, photos, TOTAL);
  await page.locator('.grid .tile-body').first().waitFor();

  // The import order shows no date headings.
  assert.deepEqual(await headings(), []);
  assert.equal(await scrubber().count(), 0);

  await page.getByLabel('Sort').selectOption('captured-newest');
  await page.getByText('Dates come from each photo’s own metadata.', { exact: false }).waitFor();
  await scrubber().waitFor();
  // The first page: June to January 2023, March 2021, and the first five of November 2019.
  const newestMonths = [];
  for (let m = 6; m >= 1; m--) newestMonths.push(await monthName(2023, m));
  newestMonths.push(await monthName(2021, 3), await monthName(2019, 11));
  assert.deepEqual(await headings(), newestMonths);
  assert.equal(await range(), `1–60 of ${TOTAL}`);
  const years = scrubber().getByRole('button');
  assert.deepEqual(await years.allTextContents(), ['2023', '2021', '2019', 'No date taken']);
  assert.equal(await scrubber().locator('[aria-current="true"]').textContent(), '2023');
  const captions = await page.locator('.grid .caption').allTextContents();
  assert.equal(captions[0], 'taken-2023-06-05.jpg');
  assert.equal(captions[59], 'taken-2019-11-05.jpg');
  await shot('timeline-newest');

  // The undated photos start the last page's second part, under their label.
  await years.filter({ hasText: 'No date taken' }).click();
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="pager-range"]')?.textContent?.startsWith('61–'),
  );
  assert.deepEqual(await headings(), [await monthName(2019, 11), 'No date taken']);
  const undatedHeading = page.locator('.date-heading', { hasText: 'No date taken' });
  assert.equal(await undatedHeading.getAttribute('data-list-offset'), String(dated.length));
  assert.ok(await inView(undatedHeading));
  const last = await page.locator('.grid .caption').allTextContents();
  assert.deepEqual(last.slice(4).sort(), Array.from({ length: UNDATED }, (_, i) => `undated-${i + 1}.jpg`).sort());
  assert.ok(
    last.slice(0, 4).every((n) => n.startsWith('taken-2019-11-')),
    last.join(),
  );

  // Back to 2021 on the first page, scrolled to its heading.
  await years.filter({ hasText: '2021' }).click();
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="pager-range"]')?.textContent?.startsWith('1–'),
  );
  const march = page.locator('.date-heading', { hasText: await monthName(2021, 3) });
  await march.waitFor();
  assert.equal(await march.getAttribute('data-list-offset'), '30');
  await page.waitForFunction(() => document.activeElement?.closest('.tile-body') !== null);
  assert.ok(await inView(march));
  assert.equal(await scrubber().locator('[aria-current="true"]').textContent(), '2021');
  await shot('timeline-jump');

  // Oldest first: 2019 leads, the undated photos still come last.
  await page.getByLabel('Sort').selectOption('captured-oldest');
  await page.waitForFunction(() => document.querySelector('.grid .caption')?.textContent === 'taken-2019-11-01.jpg');
  assert.deepEqual(await years.allTextContents(), ['2019', '2021', '2023', 'No date taken']);
  assert.equal((await headings())[0], await monthName(2019, 11));
  await years.filter({ hasText: 'No date taken' }).click();
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="pager-range"]')?.textContent?.startsWith('61–'),
  );
  const oldestLast = await page.locator('.grid .caption').allTextContents();
  assert.ok(
    oldestLast.slice(0, 4).every((n) => n.startsWith('taken-2023-06-')),
    oldestLast.join(),
  );
  assert.deepEqual(
    oldestLast.slice(4).sort(),
    Array.from({ length: UNDATED }, (_, i) => `undated-${i + 1}.jpg`).sort(),
  );
  assert.deepEqual(await headings(), [await monthName(2023, 6), 'No date taken']);
});

// End-to-end: the photo map gathers the pins of one place into a cluster with its count, a
// cluster parts as the map zooms in (a click zooms to where it does, or opens in place when
// its photos share one spot), they gather again as it zooms out, the base map keeps its
// coastlines and borders, and past the outline's detail the map says so.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { exifBlock, withExif } from './exif.mjs';
import { importFolder, jpegVariant, samples, screenshotPixels, session, shots } from './harness.mjs';

let page;
let dataDir;
let server;
session('ondalux-e2e-map-', { timeout: 30000, height: 900, ready: (live) => ({ page, dataDir, server } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

// Three photos on one spot by the Seine, two more 2 km north and 300 m apart, one in Lyon.
const PLACES = [
  ['seine-1.jpg', 48.8584, 2.2945],
  ['seine-2.jpg', 48.8584, 2.2945],
  ['seine-3.jpg', 48.8584, 2.2945],
  ['north-1.jpg', 48.8764, 2.295],
  ['north-2.jpg', 48.8764, 2.299],
  ['lyon.jpg', 45.764, 4.8357],
];

const clusters = () =>
  page.locator('.map-cluster').evaluateAll((els) => els.map((e) => e.getAttribute('title')).sort());
const pins = () => page.locator('.map-pin').evaluateAll((els) => els.map((e) => e.getAttribute('title')).sort());

// Waits until the map shows exactly the clusters and pins given (titles, in any order).
async function showing(wantClusters, wantPins) {
  const want = JSON.stringify([[...wantClusters].sort(), [...wantPins].sort()]);
  let seen = '';
  for (let i = 0; i < 100; i++) {
    seen = JSON.stringify([await clusters(), await pins()]);
    if (seen === want) return;
    await page.waitForTimeout(50);
  }
  assert.equal(seen, want);
}

// Pixels of the map near COLOUR (a #rrggbb text) in a screenshot of it.
async function pixelsNear(colour) {
  const { data } = await screenshotPixels(page.getByTestId('map-canvas'));
  const want = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
  let n = 0;
  for (let i = 0; i < data.length; i += 4)
    if (Math.abs(data[i] - want[0]) + Math.abs(data[i + 1] - want[1]) + Math.abs(data[i + 2] - want[2]) <= 6) n++;
  return n;
}

const zoomButton = (name) => page.getByRole('button', { name, exact: true });
// Zooms one step at a time until the button turns disabled (a click during the zoom's
// animation is not another step); returns the number of steps.
async function zoomAll(name) {
  let steps = 0;
  while ((await zoomButton(name).getAttribute('aria-disabled')) !== 'true' && steps < 20) {
    await zoomButton(name).click();
    await page.waitForTimeout(350);
    steps++;
  }
  return steps;
}

test('pins of one place cluster with their count, part on zoom and gather again', async () => {
  const folder = join(dataDir, 'Pictures', 'Paris');
  mkdirSync(folder, { recursive: true });
  const base = readFileSync(join(samples, 'rocket.jpg'));
  PLACES.forEach(([name, lat, lon], i) => {
    const block = exifBlock({
      model: 'Alpha One',
      iso: 100,
      fNumber: 4,
      focal: 35,
      taken: '2024:05:01 10:00:00',
      lat,
      lon,
    });
    writeFileSync(join(folder, name), withExif(jpegVariant(base, i), block));
  });
  await page.goto(server.url);
  await importFolder(page, folder, PLACES.length);

  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Visualize' }).click();
  await page.getByRole('tab', { name: 'Photo Map' }).click();
  await page.getByRole('button', { name: 'Generate' }).click();
  await page.getByText('6 visible · 6 of 6 photos have location data · 2 hot spots').waitFor();

  // The whole world: one cluster of all six, and the outline's coastlines and borders.
  await showing(['6 photos'], []);
  assert.equal(await page.getByText('No more map detail at this zoom.').count(), 0);
  assert.ok((await pixelsNear('#6a6d79')) > 200, 'coastlines are drawn');
  assert.ok((await pixelsNear('#50525c')) > 200, 'borders are drawn');
  await shot('66-map-cluster');

  // A click zooms to where the cluster parts: Lyon stands alone, Paris is still one place.
  await page.getByRole('button', { name: '6 photos' }).click();
  await showing(['5 photos'], ['lyon.jpg']);
  await page.getByText('No more map detail at this zoom.').waitFor();
  assert.ok((await pixelsNear('#50525c')) > 20, 'borders stay past the outline detail');

  // Then the two places of Paris; the two photos 300 m apart stand as their own pins.
  await page.getByRole('button', { name: '5 photos' }).focus();
  await page.keyboard.press('Enter');
  await showing(['3 photos'], ['north-1.jpg', 'north-2.jpg']);
  await shot('67-map-split');

  // Photos of one spot never part: the cluster opens in place, each pin beside the others.
  await page.getByRole('button', { name: '3 photos' }).click();
  await showing([], ['north-1.jpg', 'north-2.jpg', 'seine-1.jpg', 'seine-2.jpg', 'seine-3.jpg']);
  const boxes = await Promise.all(
    ['seine-1.jpg', 'seine-2.jpg', 'seine-3.jpg'].map((n) => page.locator(`.map-pin[title="${n}"]`).boundingBox()),
  );
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      const apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
      assert.ok(apart, `pins ${i + 1} and ${j + 1} of one spot cover each other`);
    }
  const pin = boxes[1];
  await page.mouse.click(pin.x + pin.width / 2, pin.y + pin.height / 2);
  const details = page.getByRole('complementary', { name: 'Photo details' });
  await details.getByRole('heading', { name: 'seine-2.jpg', exact: true }).waitFor();
  await shot('68-map-spread');
  await details.getByRole('button', { name: 'Close details' }).click();

  // Zoom stops at 16 and at 1: fifteen steps between them. The deepest zoom still draws the
  // land under the pins.
  await zoomAll('Zoom in');
  assert.ok((await pixelsNear('#2b2c32')) > 10000, 'land is drawn at the deepest zoom');
  await page.getByText('No more map detail at this zoom.').waitFor();
  // Zooming out gathers them again.
  assert.equal(await zoomAll('Zoom out'), 15);
  await showing(['6 photos'], []);
  assert.equal(await page.getByText('No more map detail at this zoom.').count(), 0);
});

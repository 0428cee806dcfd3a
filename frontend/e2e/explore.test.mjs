// End-to-end: the Visualize view draws each mode from a real library in Debian's Chromium
// (software WebGL), and clicking what it drew opens the right photo. The photos carry camera
// values and positions written into their EXIF block (exif.mjs), so the terrain and the map have
// something to show.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { exifBlock, withExif } from './exif.mjs';
import { importFolder, jpegVariant, rpc, samples, screenshotPixels, session, settled, shots } from './harness.mjs';

let page;
let server;
let dataDir;
session('ondalux-e2e-explore-', {
  timeout: 30000,
  height: 900,
  checkProgram: false,
  ready: (live) => ({ page, server, dataDir } = live),
});

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

// How many pixels of the element's screenshot differ from the window colour.
async function drawnPixels(locator) {
  const { data } = await screenshotPixels(locator);
  let n = 0;
  for (let i = 0; i < data.length; i += 4)
    if (Math.abs(data[i] - 0x18) + Math.abs(data[i + 1] - 0x19) + Math.abs(data[i + 2] - 0x1d) > 30) n++;
  return { drawn: n, total: data.length / 4 };
}

// Opens the clusters in view one after another (each zooms to where it parts, or opens in
// place) until every photo there stands as its own pin; FIRST picks the cluster to begin with.
// Waits until the map is still: no zoom animation, and two frames drawn since.
async function mapStill() {
  await page.waitForFunction(() => !document.querySelector('.leaflet-zoom-anim'));
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// What the map shows: the titles of its clusters and pins.
const markers = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('.map-cluster, .map-pin')].map((e) => e.getAttribute('title')).join('|'),
  );

// Clicks FIRST, then each cluster left in the map's view, until none is left. Each click is
// made on a still map and waits until the map shows other markers (a click that a busy page
// lost is made again).
async function openClusters(first = page.locator('.map-cluster').first()) {
  let cluster = first;
  for (let i = 0; i < 40 && cluster; i++) {
    await mapStill();
    const before = await markers();
    for (let attempt = 0; attempt < 5 && (await markers()) === before; attempt++) {
      await cluster.dispatchEvent('click');
      for (let wait = 0; wait < 20 && (await markers()) === before; wait++) await page.waitForTimeout(100);
    }
    await mapStill();
    const inView = await page.locator('.map-cluster').evaluateAll((els) => {
      const view = document.querySelector('[data-testid="map-canvas"]').getBoundingClientRect();
      return els.findIndex((e) => {
        const r = e.getBoundingClientRect();
        const x = r.x + r.width / 2;
        const y = r.y + r.height / 2;
        return x >= view.left && x <= view.right && y >= view.top && y <= view.bottom;
      });
    });
    cluster = inView < 0 ? null : page.locator('.map-cluster').nth(inView);
  }
  assert.equal(await page.locator('.map-cluster').count(), 0);
}

async function generate() {
  await page.getByRole('button', { name: /^(Generate|Rebuild)$/ }).click();
  await page.getByText('Calculating…').waitFor({ state: 'detached' });
}

test('every mode draws the library and a click opens the photo drawn there', async () => {
  // Twelve photos: six taken at f/2.8 and 35 mm in Lisbon, six at f/8 and 200 mm in Tokyo.
  const photos = join(dataDir, 'Pictures', 'Trips');
  mkdirSync(photos, { recursive: true });
  const base = readFileSync(join(samples, 'rocket.jpg'));
  for (let i = 0; i < 12; i++) {
    const lisbon = i < 6;
    const block = exifBlock({
      model: lisbon ? 'Alpha One' : 'Beta Two',
      iso: lisbon ? 100 : 800,
      fNumber: lisbon ? 2.8 : 8,
      focal: lisbon ? 35 : 200,
      taken: `2024:0${lisbon ? 5 : 9}:1${i % 6} 1${i % 6}:30:00`,
      lat: lisbon ? 38.7223 + i * 0.0005 : 35.6762 + i * 0.0005,
      lon: lisbon ? -9.1393 : 139.6503,
    });
    writeFileSync(join(photos, `${lisbon ? 'lisbon' : 'tokyo'}-${i}.jpg`), withExif(jpegVariant(base, i), block));
  }
  await page.goto(server.url);
  await importFolder(page, photos, 12);
  await rpc(server, 'InstallDemoModel');
  assert.equal((await settled(server)).state, 'completed');
  await rpc(server, 'Reindex');
  assert.equal((await settled(server)).state, 'completed');

  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Visualize' }).click();
  await page.getByRole('tab', { name: 'Cluster Space' }).waitFor();

  // Cluster: twelve photos in 3-D; the one under the pointer is named, and a click opens it.
  await generate();
  const cluster = page.getByTestId('cluster-canvas');
  await cluster.locator('canvas').waitFor();
  await page.waitForTimeout(300);
  const pixels = await drawnPixels(cluster);
  assert.ok(pixels.drawn > 200, `cluster drew ${pixels.drawn} pixels`);
  await shot('60-cluster');
  const box = await cluster.boundingBox();
  // Walk the canvas until the pointer is over a photo.
  let named = null;
  for (let y = 0.3; y <= 0.7 && !named; y += 0.01) {
    for (let x = 0.3; x <= 0.7 && !named; x += 0.01) {
      await page.mouse.move(box.x + box.width * x, box.y + box.height * y);
      const hover = page.locator('.scene-hover');
      if (await hover.count()) named = { x, y, name: await hover.textContent() };
    }
  }
  assert.ok(named, 'no photo under the pointer anywhere near the centre');
  await page.mouse.click(box.x + box.width * named.x, box.y + box.height * named.y);
  const viewer = page.getByRole('dialog');
  await viewer.getByText(named.name, { exact: true }).first().waitFor();
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });

  // Nebula: no tags in this library yet.
  await page.getByRole('tab', { name: 'Tag Nebula' }).click();
  await generate();
  await page.getByRole('heading', { name: 'Not enough data to draw this view' }).waitFor();

  // Terrain over focal length and aperture: two peaks.
  await page.getByRole('tab', { name: 'EXIF Explorer' }).click();
  await generate();
  await page.getByText('12 paired values · 60 × 45 bins · peak 6').waitFor();
  const terrain = page.getByTestId('terrain-canvas');
  await terrain.locator('canvas').waitFor();
  await page.waitForTimeout(300);
  assert.ok((await drawnPixels(terrain)).drawn > 2000);
  await page.getByLabel('Axes').getByText('Focal length').waitFor();
  await shot('61-terrain');

  // Map: twelve photos in two hot spots, each city's gathered into one cluster; a pin's
  // details open the photo.
  await page.getByRole('tab', { name: 'Photo Map' }).click();
  await generate();
  await page.getByText('12 visible · 12 of 12 photos have location data · 2 hot spots').waitFor();
  await page.getByRole('button', { name: 'Fit all pins' }).click();
  await page.getByRole('button', { name: '6 photos' }).nth(1).waitFor();
  assert.equal(await page.locator('.map-cluster').count(), 2);
  assert.equal(await page.locator('.map-pin').count(), 0);
  assert.ok((await drawnPixels(page.getByTestId('map-canvas'))).drawn > 2000);
  await shot('62-map');
  await page.getByRole('button', { name: 'Fit all pins' }).click();
  await page.locator('.hotspot-count').first().waitFor();
  await mapStill();
  // The Tokyo cluster (the eastern one) opened until its six pins show: pick this one by name.
  const [west, east] = await page
    .locator('.map-cluster')
    .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().x));
  await openClusters(page.locator('.map-cluster').nth(east > west ? 1 : 0));
  assert.equal(await page.locator('.map-pin').count(), 6);
  await page.getByTitle('tokyo-7.jpg').dispatchEvent('click');
  const details = page.getByRole('complementary', { name: 'Photo details' });
  await details.getByText('tokyo-7.jpg').waitFor();
  const [stored] = (await rpc(server, 'Browse', [{ name: 'tokyo-7' }])).photos;
  await details.getByText(stored.categoryName || 'Uncategorized', { exact: true }).waitFor();
  await details.getByText('Beta Two').waitFor();
  await details.getByText('2024-09-11').waitFor();
  await details.getByRole('button', { name: 'Open photo' }).click();
  await page.getByRole('dialog').getByText('tokyo-7.jpg', { exact: true }).first().waitFor();
  await page.keyboard.press('Escape');
});

test('a map pin with the focus opens with Enter or Space, as a click would', async () => {
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  const details = page.getByRole('complementary', { name: 'Photo details' });
  const pins = page.locator('.map-pin');
  for (const [i, key] of [
    [0, 'Enter'],
    [5, 'Space'],
  ]) {
    if (await details.count()) await details.getByRole('button', { name: 'Close details' }).click();
    await details.waitFor({ state: 'detached' });
    const pin = pins.nth(i);
    const name = await pin.getAttribute('title');
    await pin.focus();
    await page.keyboard.press(key);
    await details.getByText(name, { exact: true }).waitFor();
  }
});

// The colour of the map canvas at latitude LAT, longitude LON of the view centred on CENTRE at
// ZOOM (Web Mercator, 256-pixel tiles), from a screenshot of the canvas.
async function mapColourAt(lat, lon, centre, zoom) {
  const canvas = page.getByTestId('map-canvas');
  const box = await canvas.boundingBox();
  const world = 256 * 2 ** zoom;
  const project = (la, lo) => [
    ((lo + 180) / 360) * world,
    ((1 - Math.log(Math.tan(Math.PI / 4 + (la * Math.PI) / 360)) / Math.PI) / 2) * world,
  ];
  const [cx, cy] = project(...centre);
  const [px, py] = project(lat, lon);
  const x = Math.round(px - cx + box.width / 2);
  const y = Math.round(py - cy + box.height / 2);
  assert.ok(x > 0 && y > 0 && x < box.width && y < box.height, `${lat}, ${lon} lies outside the map`);
  return (await screenshotPixels(canvas)).at(x, y);
}

// Uses the library of the test above: six photos in Lisbon, six in Tokyo.
test('the map draws land only where land is, every pin opens its own photo beside it, and a reset redraws', async () => {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Visualize' }).click();
  await page.getByRole('tab', { name: 'Photo Map' }).click();
  await generate();
  await page.getByText('12 visible · 12 of 12 photos have location data · 2 hot spots').waitFor();
  await page.waitForTimeout(300);
  await shot('63-map-world');
  // Open sea at the latitudes where the outline crosses the antimeridian (Fiji, the Chukchi
  // coast, Wrangel Island) stays sea: no band of land fill runs across the map there.
  const sea = await mapColourAt(-40, -120, [25, 0], 2);
  const land = await mapColourAt(0, 22, [25, 0], 2);
  assert.notDeepEqual(sea, land);
  for (const [lat, lon] of [
    [-16.5, -140],
    [66.5, -5],
    [69.2, -5],
    [71.2, 0],
  ])
    assert.deepEqual(await mapColourAt(lat, lon, [25, 0], 2), sea, `land drawn at ${lat}, ${lon}`);

  // Each pin of a city, clicked where it shows, opens its own details beside it.
  await page.getByRole('button', { name: 'Fit all pins' }).click();
  await page.waitForTimeout(400);
  await openClusters();
  const names = await page.locator('.map-pin').evaluateAll((pins) => pins.map((p) => p.getAttribute('title')));
  assert.equal(names.length, 6);
  const details = page.getByRole('complementary', { name: 'Photo details' });
  for (const name of names) {
    const pin = await page.locator(`.map-pin[title="${name}"]`).boundingBox();
    await page.mouse.click(pin.x + pin.width / 2, pin.y + pin.height / 2);
    await details.getByRole('heading', { name, exact: true }).waitFor();
    const card = await details.boundingBox();
    const gap = Math.max(card.x - (pin.x + pin.width), pin.x - (card.x + card.width), 0);
    assert.ok(gap < 40, `the card of ${name} stands ${gap} px from its pin`);
    assert.ok(
      pin.y + pin.height / 2 >= card.y - 8 && pin.y + pin.height / 2 <= card.y + card.height + 8,
      `the card of ${name} is not level with its pin`,
    );
    if (name === names[1]) await shot('64-map-pin-details');
    if (name !== names.at(-1)) await details.getByRole('button', { name: 'Close details' }).click();
  }
  await details.getByRole('button', { name: 'Open photo' }).click();
  await page.getByRole('dialog').getByText(names.at(-1), { exact: true }).first().waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });

  // Past the outline's detail the map says so.
  await page.getByRole('button', { name: 'Fit all pins' }).click();
  await page.waitForTimeout(400);
  assert.equal(await page.getByText('No more map detail at this zoom.').count(), 0);
  // One step at a time: a click during the zoom's animation is not another step.
  for (let i = 0; i < 7; i++) {
    await page.getByRole('button', { name: 'Zoom in' }).click();
    await page.waitForTimeout(350);
  }
  await page.getByText('No more map detail at this zoom.').waitFor();
  await page.waitForTimeout(400);
  await shot('65-map-deep-zoom');

  // A filter takes a rebuild; resetting it draws the whole library again at once.
  await page.getByLabel('Cameras').selectOption('Beta Two');
  await generate();
  await page.getByText('6 visible · 12 of 12 photos have location data · 1 hot spot').waitFor();
  await page.getByRole('button', { name: 'Reset filters' }).click();
  await page.getByText('12 visible · 12 of 12 photos have location data · 2 hot spots').waitFor();
  await page.getByRole('button', { name: '6 photos' }).nth(1).waitFor();
  assert.equal(await page.locator('.map-cluster').count(), 2);
});

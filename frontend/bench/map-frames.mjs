// The photo map with 250,000 located photos in Debian's Chromium: how long the first drawing
// of the clusters takes after the answer arrives, how long each zoom step takes from the
// click until its clusters are drawn, and frame intervals while the user drags the map at a
// shallow and a deep zoom. The real program serves the page; the map's answer is replaced by a
// generated one (2,500 towns of 90 photos within about 2 km, 25,000 photos spread over the
// world, no hot spots, which the service computes for 30,000 photos at most). Prints Markdown.
//
//   node bench/map-frames.mjs          (ONDALUX_PROGRAM, CHROMIUM as for the e2e tests)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchBrowser, startServer, stopServer } from '../e2e/harness.mjs';

const COUNT = 250_000;
let seed = 11;
const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const id = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

// Towns in Europe and Africa, 400 of them within half a degree of the centre of the first view,
// where the zoom steps go (the view's centre drifts by a fraction of a zoom-2 pixel, which is
// a tenth of a degree).
const towns = Array.from({ length: 2500 }, (_, i) =>
  i < 400 ? [25 + random() - 0.5, random() - 0.5] : [random() * 60, -10 + random() * 40],
);
const photos = Array.from({ length: COUNT }, (_, i) => {
  const [lat, lon] =
    i < 225_000
      ? [towns[i % 2500][0] + (random() - 0.5) * 0.04, towns[i % 2500][1] + (random() - 0.5) * 0.04]
      : [random() * 140 - 60, random() * 360 - 180];
  return { id: id(i), name: `${i}.jpg`, category: '', camera: '', date: '2024-01-01', lat, lon };
});
const result = { total: COUNT, geolocated: COUNT, photos, hotspots: [], cameras: [] };

const dataDir = mkdtempSync(join(tmpdir(), 'ondalux-map-frames-'));
const server = await startServer(dataDir);
const browser = await launchBrowser();
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(120000);
  await page.route('**/rpc/Library/PhotoMap', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result }) }),
  );
  // Thumbnails of generated ids do not exist; an empty answer keeps the log quiet.
  await page.route('**/media/thumb/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: '' }));
  await page.goto(server.url);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Visualize' }).click();
  await page.getByRole('tab', { name: 'Photo Map' }).click();

  const firstDraws = [];
  for (let run = 0; run < 3; run++) {
    const t = await page.evaluate(() => performance.now());
    await page.getByRole('button', { name: /^(Generate|Rebuild)$/ }).click();
    // The answer's 250,000 photos are sent, read and parsed as part of this.
    await page.getByText(/^250,000 visible/).waitFor();
    await page.locator('.map-cluster').first().waitFor();
    firstDraws.push((await page.evaluate(() => performance.now())) - t);
  }

  const frames = async () => {
    const canvas = page.getByTestId('map-canvas');
    const box = await canvas.boundingBox();
    await page.evaluate(() => {
      window.__frames = [];
      let last = performance.now();
      const tick = (t) => {
        window.__frames.push(t - last);
        last = t;
        if (window.__frames.length < 300) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    // Circles that end where they began, so that the view is where it was.
    await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 240; i++) {
      const a = (i / 40) * Math.PI;
      await page.mouse.move(box.x + box.width / 2 + Math.cos(a) * 150, box.y + box.height / 2 + Math.sin(a) * 100);
    }
    await page.mouse.up();
    const f = (await page.evaluate(() => window.__frames)).slice(5).sort((a, b) => a - b);
    return [f[Math.floor(f.length / 2)], f[Math.floor(f.length * 0.95)]];
  };
  // Each step: from the click until the map has settled with its clusters drawn.
  const step = (which) =>
    page.evaluate(async (which) => {
      const map = document.querySelector('.map-canvas');
      const button = document.querySelector(`.leaflet-control-zoom-${which}`);
      const t = performance.now();
      button.click();
      await new Promise((r) => setTimeout(r, 0));
      // Leaflet's zoom animation is 250 ms; the drawing follows its end.
      await new Promise((r) => {
        const check = () => (map.querySelector('.leaflet-zoom-anim') ? requestAnimationFrame(check) : r());
        requestAnimationFrame(check);
      });
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t;
    }, which);
  const steps = [];
  for (let zoom = 3; zoom <= 16; zoom++) {
    steps.push([zoom, await step('in')]);
    await page.waitForTimeout(300);
  }
  // Counted before any drag: the map's inertia carries it on after the pointer stops.
  const shown = await page.locator('.map-cluster, .map-pin').count();
  const deep = await frames();
  const back = [];
  for (let zoom = 15; zoom >= 2; zoom--) {
    back.push(await step('out'));
    await page.waitForTimeout(300);
  }
  const shallow = await frames();

  console.log(`| measurement (${COUNT.toLocaleString('en')} photos) | result |`);
  console.log('|---|---|');
  console.log(
    `| Generate clicked to clusters drawn (the answer's transfer included), median of 3 | ${median(firstDraws).toFixed(0)} ms |`,
  );
  console.log(
    `| zoom step, click to clusters drawn (250 ms of it the zoom's animation), median | ${median(steps.map((s) => s[1])).toFixed(0)} ms |`,
  );
  console.log(`| slowest zoom step | ${Math.max(...steps.map((s) => s[1])).toFixed(0)} ms |`);
  console.log(`| zoom step out (clusters of that zoom already worked out), median | ${median(back).toFixed(0)} ms |`);
  console.log(
    `| frames while dragging at zoom 2, median / 95th percentile | ${shallow[0].toFixed(1)} / ${shallow[1].toFixed(1)} ms |`,
  );
  console.log(
    `| frames while dragging at zoom 16, median / 95th percentile | ${deep[0].toFixed(1)} / ${deep[1].toFixed(1)} ms |`,
  );
  console.log(`| markers on the page at zoom 16 | ${shown} |`);
  console.log(`\nsteps: ${steps.map(([z, t]) => `${z}: ${t.toFixed(0)}`).join(', ')}`);
} finally {
  await browser.close();
  await stopServer(server.child);
  rmSync(dataDir, { recursive: true, force: true });
}

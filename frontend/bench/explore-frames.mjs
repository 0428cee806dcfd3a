// Frame times of each Visualize scene at its largest size while the user drags it around, in
// Debian's Chromium with software WebGL. The real program serves the page; the four scene
// answers are replaced by generated ones of the largest sizes the service returns (the cluster's
// 100,000 photos, and 20,000 where 60 frames a second is asked; the nebula's 150 tags and 200
// links; the 80 × 60 terrain; 30,000 map photos with hot spots), since computing them is
// measured by bench/explore_bench.cpp. Besides the drag, the time a step of the Orbit buttons
// takes to draw, the scene then being drawn at rest. Prints Markdown.
//
//   node bench/explore-frames.mjs          (ONDALUX_PROGRAM, CHROMIUM as for the e2e tests)
//   SCENES=cluster node bench/explore-frames.mjs        only the scenes whose canvas names match
//   SHOTS=dir node bench/explore-frames.mjs             also saves each scene at rest after the drag
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchBrowser, startServer, stopServer } from '../e2e/harness.mjs';

let seed = 7;
const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const id = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

function cluster(size) {
  const points = Array.from({ length: size }, (_, i) => {
    const g = i % 12;
    const c = [Math.cos(g) * 5, Math.sin(g) * 5, (g - 6) / 2];
    return { id: id(i), label: `${i}.jpg`, group: `c${g}`, xyz: c.map((v) => v + (random() - 0.5) * 2), weight: 1 };
  });
  const edges = Array.from({ length: 240 }, (_, i) => ({ a: i, b: i + 12, weight: 1 }));
  return { points, edges };
}

function nebula() {
  const points = Array.from({ length: 150 }, (_, i) => ({
    id: '',
    label: `tag ${i}`,
    group: ['classification', 'animal', 'face', 'text'][i % 4],
    xyz: [random() * 8 - 4, random() * 8 - 4, random() * 8 - 4],
    weight: 1 + Math.floor(1000 / (i + 1)),
  }));
  const edges = Array.from({ length: 200 }, (_, i) => ({ a: i % 150, b: (i * 7 + 1) % 150, weight: 1 + (i % 30) }));
  return { points, edges };
}

function terrain() {
  const width = 80,
    height = 60;
  const bins = Array.from({ length: width * height }, (_, i) =>
    Math.round(100 * Math.exp(-(((i % width) - 30) ** 2 + (Math.floor(i / width) - 25) ** 2) / 200)),
  );
  const peak = Math.max(...bins);
  return {
    width,
    height,
    samples: 250000,
    peak,
    bins,
    heights: bins.map((b) => b / peak),
    xRange: [12, 300],
    zRange: [1.4, 22],
    cameras: null,
  };
}

function photoMap() {
  const photos = Array.from({ length: 30000 }, (_, i) => ({
    id: id(i),
    name: `${i}.jpg`,
    category: '',
    camera: '',
    date: '2024-01-01',
    lat: -50 + ((i / 100) % 100) + random() * 0.01,
    lon: -170 + ((i * 7) % 340) + random() * 0.01,
  }));
  const hotspots = Array.from({ length: 300 }, (_, i) => ({
    lat: -50 + (i % 100),
    lon: -170 + ((i * 700) % 340),
    radius: 400,
    count: 100,
  }));
  return { total: 30000, geolocated: 30000, photos, hotspots, cameras: [] };
}

const clusters = { 100000: cluster(100000), 20000: cluster(20000) };
let clusterSize = 100000;
const answers = { Cluster: null, Nebula: nebula(), Terrain: terrain(), PhotoMap: photoMap() };
const dataDir = mkdtempSync(join(tmpdir(), 'ondalux-frames-'));
const server = await startServer(dataDir);
const browser = await launchBrowser();
const rows = [];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(120000);
  for (const [name, result] of Object.entries(answers)) {
    await page.route(`**/rpc/Library/${name}`, (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ result: result ?? clusters[clusterSize] }),
      }),
    );
  }
  // The cluster is offered only with an indexed model; the answer above stands in for one.
  await page.route('**/rpc/Library/Models', async (route) => {
    const body = await (await route.fetch()).json();
    body.result = { ...body.result, active: 'bench', indexed: 100000, ready: 100000 };
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
  });
  await page.goto(server.url);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Visualize' }).click();
  for (const [tab, testId, size] of [
    ['Cluster Space', 'cluster-canvas', 100000],
    ['Cluster Space', 'cluster-canvas', 20000],
    ['Tag Nebula', 'nebula-canvas'],
    ['EXIF Explorer', 'terrain-canvas'],
    ['Photo Map', 'map-canvas'],
  ]) {
    if (process.env.SCENES && !process.env.SCENES.split(',').some((s) => testId.startsWith(s))) continue;
    if (size) clusterSize = size;
    await page.getByRole('tab', { name: tab }).click();
    await page.getByRole('button', { name: /^(Generate|Rebuild)$/ }).click();
    const canvas = page.getByTestId(testId);
    await canvas.waitFor();
    await page.waitForTimeout(1500);
    const box = await canvas.boundingBox();
    await page.evaluate(() => {
      window.__frames = [];
      let last = performance.now();
      const tick = (t) => {
        window.__frames.push(t - last);
        last = t;
        if (window.__frames.length < 400) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    // Drag in circles for about as long as the frames take.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 0; i < 240; i++) {
      const a = (i / 40) * Math.PI;
      await page.mouse.move(box.x + box.width / 2 + Math.cos(a) * 150, box.y + box.height / 2 + Math.sin(a) * 100);
    }
    await page.mouse.up();
    const frames = (await page.evaluate(() => window.__frames)).slice(5).sort((a, b) => a - b);
    const at = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
    await page.waitForTimeout(1000);
    const name = `${testId}${size ? `-${size}` : ''}`;
    if (process.env.SHOTS)
      writeFileSync(join(process.env.SHOTS, `${name}.png`), await canvas.locator('canvas').screenshot());
    // A step of the Orbit buttons draws the scene at rest: the time from the click until its
    // frame is drawn (reading a pixel waits for the renderer), median of 5 steps.
    let still = '';
    if (await page.getByRole('button', { name: 'Orbit right' }).count()) {
      still = (
        await page.evaluate(async (id) => {
          const canvas = document.querySelector(`[data-testid="${id}"] canvas`);
          const gl = canvas.getContext('webgl2') ?? canvas.getContext('webgl');
          const times = [];
          for (let i = 0; i < 5; i++) {
            const button = [...document.querySelectorAll('button')].find(
              (b) => b.textContent === (i % 2 ? 'Orbit left' : 'Orbit right'),
            );
            await new Promise((done) => setTimeout(done, 300));
            const start = performance.now();
            button.click();
            // The scene's own frame was asked for first, so it is drawn before this callback.
            await new Promise((done) => requestAnimationFrame(done));
            gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
            times.push(performance.now() - start);
          }
          return times.sort((x, y) => x - y)[2];
        }, testId)
      ).toFixed(1);
    }
    rows.push(
      `| ${tab}${size ? `, ${size.toLocaleString('en')} points` : ''} | ${frames.length} | ${at(0.5).toFixed(1)} | ${at(0.95).toFixed(1)} | ${still} |`,
    );
  }
} finally {
  await browser.close();
  await stopServer(server.child);
  rmSync(dataDir, { recursive: true, force: true });
}
console.log('| scene (largest size) | frames | median ms | 95th percentile ms | Orbit step at rest ms |');
console.log('|---|---|---|---|---|');
for (const r of rows) console.log(r);

// End-to-end: the viewer reads a photo's camera metadata as people read it, shows where it was
// taken on a small map, and zooms the full-resolution rendition: 100 %, dragging, the wheel
// and back to the fitted picture. The photo is drawn by the browser and given an EXIF block here.
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { degrees, tiffExif, withExif } from './exif.mjs';
import { importFolder, rpc, samples, screenshotPixels, session, shots } from './harness.mjs';

let page;
let server;
let dataDir;
session('ondalux-e2e-viewer-', { timeout: 30000, ready: (live) => ({ page, server, dataDir } = live) });

const shot = (name) => page.screenshot({ path: join(shots, `${name}.png`) });

// A 3200 × 2000 JPEG drawn by the page: a gradient under a labelled grid, so every part differs.
async function drawnJpeg() {
  const base64 = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 3200;
    c.height = 2000;
    const g = c.getContext('2d');
    const fill = g.createLinearGradient(0, 0, 3200, 2000);
    fill.addColorStop(0, '#20508f');
    fill.addColorStop(1, '#d08a30');
    g.fillStyle = fill;
    g.fillRect(0, 0, 3200, 2000);
    g.strokeStyle = '#ffffff';
    g.fillStyle = '#ffffff';
    g.font = '40px sans-serif';
    for (let x = 0; x < 3200; x += 200)
      for (let y = 0; y < 2000; y += 200) {
        g.strokeRect(x, y, 200, 200);
        g.fillText(`${x / 200},${y / 200}`, x + 20, y + 60);
      }
    return c.toDataURL('image/jpeg', 0.9).split(',')[1];
  });
  return Buffer.from(base64, 'base64');
}

// The viewer's details as label → value.
const details = () =>
  page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.viewer .details-row')].map((r) => [
        r.querySelector('dt').textContent,
        r.querySelector('dd').textContent,
      ]),
    ),
  );

// The colours of LOCATOR's screenshot at the offsets AT from its middle, as #rrggbb.
async function colourAt(locator, at) {
  const pixels = await screenshotPixels(locator);
  return at.map(([dx, dy]) => {
    const rgb = pixels.at(Math.round(pixels.width / 2 + dx), Math.round(pixels.height / 2 + dy));
    return `#${rgb.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
  });
}

const zoomLevel = () => page.getByTestId('viewer-zoom').textContent();
const levelShown = (text) =>
  page.waitForFunction((t) => document.querySelector('[data-testid=viewer-zoom]')?.textContent === t, text);

// The picture's place and scale in the stage, from its transform.
async function placement() {
  const transform = await page.getByTestId('viewer-zoom-layer').evaluate((el) => el.style.transform);
  const m = /translate\((-?[\d.]+)px, (-?[\d.]+)px\) scale\(([\d.]+)\)/.exec(transform);
  assert.ok(m, transform);
  return { x: Number(m[1]), y: Number(m[2]), scale: Number(m[3]) };
}

test('the viewer reads the camera metadata and zooms the full rendition', async () => {
  await page.goto(server.url);
  const photos = join(dataDir, 'Pictures', 'Lisbon');
  mkdirSync(photos, { recursive: true });
  const block = tiffExif(
    [
      [0x010f, 2, 'Canon'],
      [0x0110, 2, 'Canon EOS R5'],
    ],
    [
      [0x829a, 5, [[1, 160]]],
      [0x829d, 5, [[71, 10]]],
      [0x8827, 3, [100]],
      [0x9003, 2, '2024:05:12 14:30:05'],
      [0x9011, 2, '+02:00'],
      [0x9209, 3, [16]],
      [0x920a, 5, [[135, 1]]],
      [0xa403, 3, [0]],
      [0xa434, 2, 'RF70-200mm F2.8 L IS USM'],
    ],
    [
      [0x0001, 2, 'N'],
      [0x0002, 5, degrees(38.7223)],
      [0x0003, 2, 'W'],
      [0x0004, 5, degrees(9.1393)],
    ],
  );
  writeFileSync(join(photos, 'harbour.jpg'), withExif(await drawnJpeg(), block));
  copyFileSync(join(samples, 'rocket.jpg'), join(photos, 'rocket.jpg'));
  await importFolder(page, photos, 2);

  await page.locator('.grid .tile-body').first().waitFor();
  const names = await page.locator('.grid .caption').allTextContents();
  await page.locator('.grid .tile-body').nth(names.indexOf('harbour.jpg')).dblclick();
  const viewer = page.getByRole('dialog');
  await viewer.getByRole('heading', { name: 'harbour.jpg' }).waitFor();
  await viewer.getByText('Original file available').waitFor();
  await viewer.locator('.details dt', { hasText: 'Settings' }).waitFor();

  const rows = await details();
  assert.equal(rows.Dimensions, '3200 × 2000');
  assert.match(rows.Size, /^\d+\.\d MiB$/);
  assert.equal(rows.File, join(photos, 'harbour.jpg'));
  assert.equal(rows.Camera, 'Canon EOS R5');
  assert.equal(rows.Lens, 'RF70-200mm F2.8 L IS USM');
  assert.equal(rows.Settings, '1/160 s · f/7.1 · 135 mm · ISO 100');
  assert.equal(rows.Flash, 'Did not fire');
  assert.equal(rows['White balance'], 'Auto');
  assert.equal(rows.Position, '38.72230° N, 9.13930° W');
  // The wall-clock time as the camera wrote it, in the page's locale, with the camera's offset.
  assert.match(rows.Captured, /2024/);
  assert.match(rows.Captured, /(2:30:05|14:30:05)/);
  assert.ok(rows.Captured.endsWith(' (UTC+02:00)'), rows.Captured);
  // The values shown in words are not listed again under their keys.
  for (const key of ['Exposure', 'Aperture', 'Iso', 'White balance', 'Latitude', 'Make', 'Offset'])
    assert.equal(Object.keys(rows).filter((k) => k === key).length, key === 'White balance' ? 1 : 0, key);
  const map = viewer.getByRole('img', { name: /^Map of where the photo was taken/ });
  // The land outline around the pin in the middle: Spain lies east of Lisbon, the Atlantic west.
  await map.locator('path').nth(1).waitFor({ state: 'attached' });
  const colours = await colourAt(map, [
    [58, -16],
    [-60, 0],
  ]);
  assert.deepEqual(colours, ['#2b2c32', '#18191d']);

  // Fitted first: the preview, no full rendition yet.
  const stage = page.getByTestId('viewer-zoom-stage');
  const fitted = await placement();
  const fittedLevel = await zoomLevel();
  assert.ok(fitted.scale < 0.5, `fitted at ${fitted.scale}`);
  assert.equal(fittedLevel, `${Math.round(fitted.scale * 100)} %`);
  assert.equal(await viewer.getByRole('button', { name: 'Fit' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.getByTestId('viewer-full').count(), 0);
  await shot('viewer-fitted');

  // 100 %: the full rendition arrives and is drawn at its own size.
  const full = page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/media/full/'));
  await viewer.getByRole('button', { name: '100 %' }).click();
  const answer = await full;
  assert.equal(answer.status(), 200);
  assert.equal(answer.headers()['content-type'], 'image/jpeg');
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-testid=viewer-full]');
    return img?.complete && img.naturalWidth === 3200 && img.naturalHeight === 2000;
  });
  await levelShown('100 %');
  const actual = await placement();
  assert.equal(actual.scale, 1);
  assert.equal(await viewer.getByRole('button', { name: 'Fit' }).getAttribute('aria-pressed'), 'false');

  // Dragging moves the picture with the pointer.
  const box = await stage.boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx - 120, cy - 60, { steps: 6 });
  await page.mouse.move(cx - 200, cy - 100, { steps: 6 });
  await page.mouse.up();
  const dragged = await placement();
  assert.deepEqual(
    { x: Math.round(dragged.x - actual.x), y: Math.round(dragged.y - actual.y), scale: dragged.scale },
    { x: -200, y: -100, scale: 1 },
  );
  await shot('viewer-actual-size');

  // The wheel zooms in about the pointer: the picture point under it stays there.
  const px = box.x + 300;
  const py = box.y + 200;
  const under = { x: (300 - dragged.x) / dragged.scale, y: (200 - dragged.y) / dragged.scale };
  await page.mouse.move(px, py);
  await page.mouse.wheel(0, -200);
  await page.waitForFunction(() => document.querySelector('[data-testid=viewer-zoom]')?.textContent !== '100 %');
  const wheeled = await placement();
  assert.ok(wheeled.scale > 1, `zoomed to ${wheeled.scale}`);
  assert.ok(Math.abs(300 - (wheeled.x + under.x * wheeled.scale)) < 1);
  assert.ok(Math.abs(200 - (wheeled.y + under.y * wheeled.scale)) < 1);
  assert.equal(await zoomLevel(), `${Math.round(wheeled.scale * 100)} %`);

  // Fit returns to the fitted picture.
  await viewer.getByRole('button', { name: 'Fit' }).click();
  await levelShown(fittedLevel);
  assert.deepEqual(await placement(), fitted);
  // And the keys of the buttons do the same.
  await page.keyboard.press('1');
  await levelShown('100 %');
  await page.keyboard.press('+');
  await levelShown('150 %');
  await page.keyboard.press('0');
  await levelShown(fittedLevel);
  assert.deepEqual(await placement(), fitted);

  // Two fingers moving apart zoom about their middle: twice the distance, twice the scale.
  const touch = await page.context().newCDPSession(page);
  const fingers = (spread) => [
    { x: cx - spread, y: cy, id: 1 },
    { x: cx + spread, y: cy, id: 2 },
  ];
  await touch.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(50) });
  for (const spread of [60, 75, 90, 100])
    await touch.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(spread) });
  await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await touch.detach();
  // The last moves may still be on their way to the screen on a busy machine.
  let pinched = await placement();
  for (let i = 0; i < 50 && Math.abs(pinched.scale - 2 * fitted.scale) >= 0.01; i++) {
    await page.waitForTimeout(100);
    pinched = await placement();
  }
  assert.ok(Math.abs(pinched.scale - 2 * fitted.scale) < 0.01, `pinched to ${pinched.scale}`);
  // The picture point between the fingers stays there.
  const middle = { x: cx - box.x, y: cy - box.y };
  const before = { x: (middle.x - fitted.x) / fitted.scale, y: (middle.y - fitted.y) / fitted.scale };
  assert.ok(Math.abs(middle.x - (pinched.x + before.x * pinched.scale)) < 1);
  assert.ok(Math.abs(middle.y - (pinched.y + before.y * pinched.scale)) < 1);
  await page.keyboard.press('0');
  await levelShown(fittedLevel);

  // In the smallest window the zoom controls stay inside the stage.
  await page.setViewportSize({ width: 720, height: 500 });
  await page.waitForFunction(
    (l) => document.querySelector('[data-testid=viewer-zoom]')?.textContent !== l,
    fittedLevel,
  );
  const small = await stage.boundingBox();
  const controls = await viewer.getByRole('group', { name: 'Zoom' }).boundingBox();
  assert.ok(controls.x >= small.x && controls.x + controls.width <= small.x + small.width, JSON.stringify(controls));
  assert.ok(controls.y + controls.height <= small.y + small.height, JSON.stringify(controls));
  await shot('viewer-small-window');
  await page.setViewportSize({ width: 1280, height: 800 });
  await levelShown(fittedLevel);

  // The next photo has no camera metadata and opens fitted.
  await page.keyboard.press('ArrowRight');
  await viewer.getByRole('heading', { name: 'rocket.jpg' }).waitFor();
  await viewer.getByText('Original file available').waitFor();
  const plain = await details();
  assert.equal(plain.Captured, 'Not in the photo’s metadata');
  assert.equal(plain.Settings, undefined);
  assert.equal(await viewer.getByRole('img', { name: /^Map of where/ }).count(), 0);
  await levelShown('100 %'); // 427 × 640 fits at its own size
});

test('the viewer adds its photo to a new album and to an existing one', async () => {
  const viewer = page.getByRole('dialog');
  const members = async (name) => {
    const album = (await rpc(server, 'Albums')).find((a) => a.name === name);
    return album ? (await rpc(server, 'Browse', [{ album: album.id, sort: 'name' }])).photos.map((p) => p.name) : [];
  };
  // No album yet: only a new one can be named.
  await viewer.getByRole('button', { name: 'Add to album' }).click();
  await viewer.getByLabel('New album name').fill('Harbour walk');
  assert.equal(await viewer.getByLabel('Album', { exact: true }).count(), 0);
  await viewer.getByRole('button', { name: 'Create' }).click();
  await viewer.getByText('Album saved.').waitFor();
  assert.deepEqual(await members('Harbour walk'), ['rocket.jpg']);

  await page.keyboard.press('ArrowLeft');
  await viewer.getByRole('heading', { name: 'harbour.jpg' }).waitFor();
  await viewer.getByRole('button', { name: 'Add to album' }).click();
  const list = viewer.getByLabel('Album', { exact: true });
  await list.waitFor();
  await shot('viewer-album');
  assert.deepEqual(await list.locator('option').allTextContents(), ['Harbour walk']);
  await viewer.getByRole('button', { name: 'Add', exact: true }).click();
  await viewer.getByText('Album saved.').waitFor();
  assert.deepEqual(await members('Harbour walk'), ['harbour.jpg', 'rocket.jpg']);

  await viewer.getByRole('button', { name: 'Close viewer' }).click();
  await page
    .getByRole('navigation', { name: 'Main' })
    .getByRole('button', { name: /^Harbour walk\s*2$/ })
    .waitFor();
});

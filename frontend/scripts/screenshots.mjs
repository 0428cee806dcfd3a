// Takes the screenshots that the AppStream description shows, from the real interface: a fresh
// library of the sample photos with the development build's demo model, at 1280 x 800.
//   node scripts/screenshots.mjs OUT_DIR      (ONDALUX_PROGRAM names the program to run)
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { importFolder, launchBrowser, rpc, samplePhotos, settled, startServer, stopServer } from '../e2e/harness.mjs';

const out = resolve(process.argv[2] ?? 'screenshots');
mkdirSync(out, { recursive: true });
const dataDir = mkdtempSync(join(tmpdir(), 'ondalux-screenshots-'));
const server = await startServer(dataDir);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(60000);
  const photos = join(dataDir, 'Pictures', 'Samples');
  samplePhotos(photos);
  await page.goto(server.url);
  await importFolder(page, photos);

  // The demo model, then the index, so that every view has something to show.
  await rpc(server, 'InstallDemoModel');
  await settled(server);
  await rpc(server, 'Reindex');
  await settled(server);

  const open = async (label, file) => {
    await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true }).click();
    await page.getByRole('heading', { level: 1, name: label }).waitFor();
    // The page keeps an event stream open, so wait for its pictures instead of an idle network.
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await page.screenshot({ path: join(out, file) });
    console.log(join(out, file));
  };
  await open('All Photos', 'library.png');
  await open('Edit Rules', 'rules.png');
  await open('Settings', 'settings.png');
} finally {
  await browser.close();
  await stopServer(server.child);
  rmSync(dataDir, { recursive: true, force: true });
}

// End-to-end: the Settings switch of desktop search in a desktop session (a private session bus
// and data home), the files it writes, and the real program answering the desktop's search once
// the bus starts it from the file the switch wrote.
import { execFile, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { importFolder, program, rpc, samples, session as setUp, shots } from './harness.mjs';

const run = promisify(execFile);
const BUS = 'com.brightfold.Ondalux.Search';

let root;
let session;
let bus;
let page;

/** dbus-daemon for ENV's session; resolves with the child and its address. */
function startBus(env) {
  const config = join(root, 'bus.conf');
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:dir=${root}</listen><auth>EXTERNAL</auth>` +
      `<servicedir>${env.XDG_DATA_HOME}/dbus-1/services</servicedir><policy context="default">` +
      '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n',
  );
  return new Promise((resolveStart, reject) => {
    const child = spawn('/usr/bin/dbus-daemon', ['--nofork', '--print-address=1', `--config-file=${config}`], {
      env,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    child.once('error', reject);
    createInterface({ input: child.stdout }).once('line', (address) => resolveStart({ child, address }));
  });
}

/** The desktop's call of METHOD on the search service, as gdbus prints the answer. */
async function desktopCall(path, method, ...args) {
  const { stdout } = await run(
    'gdbus',
    ['call', '--session', '--dest', BUS, '--object-path', path, '--method', method, ...args],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } },
  );
  return stdout.trim();
}

const live = setUp('ondalux-e2e-desktop-', {
  serve: false,
  async prepare(dir) {
    root = dir;
    session = {
      PATH: process.env.PATH,
      HOME: join(root, 'home'),
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_DATA_HOME: join(root, 'share'),
    };
    mkdirSync(session.HOME, { recursive: true });
    bus = await startBus(session);
  },
  ready: (l) => ({ page } = l),
  // The service ends with its bus.
  teardown: () => bus?.child.kill('SIGTERM'),
});

const files = () => [
  join(session.XDG_DATA_HOME, 'dbus-1/services/com.brightfold.Ondalux.Search.service'),
  join(session.XDG_DATA_HOME, 'gnome-shell/search-providers/com.brightfold.Ondalux.desktop.ini'),
  join(session.XDG_DATA_HOME, 'krunner/dbusplugins/ondalux.desktop'),
];

async function openSettings(url) {
  if (url) await page.goto(url);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  await page.getByRole('heading', { name: 'About Ondalux' }).waitFor();
}

test('the switch registers the service, which then answers the desktop from the catalog', async () => {
  const server = await live.serve(undefined, { ...session, DBUS_SESSION_BUS_ADDRESS: bus.address });
  const photos = join(root, 'Pictures');
  mkdirSync(photos, { recursive: true });
  copyFileSync(join(samples, 'rocket.jpg'), join(photos, 'harbour rocket.jpg'));
  await page.goto(server.url);
  await importFolder(page, photos, 1);

  await openSettings();
  const panel = page.getByRole('region', { name: 'Desktop search' });
  await panel
    .getByText('Show matching photo names in GNOME Search or KDE KRunner. Selecting a result opens Ondalux.')
    .waitFor();
  const box = panel.getByRole('checkbox', { name: 'Enable desktop search' });
  assert.equal(await box.isChecked(), false);
  await box.click();
  await page.waitForFunction(() => document.querySelector('#settings-desktop-search ~ label input')?.checked === true);
  await page.screenshot({ path: join(shots, '60-desktop-search-on.png') });

  const service = readFileSync(files()[0], 'utf8');
  assert.equal(service, `[D-BUS Service]\nName=${BUS}\nExec="${realpathSync(program)}" --desktop-search-service\n`);
  assert.ok(files().every((f) => existsSync(f)));
  assert.deepEqual(await rpc(server, 'DesktopSearch'), { available: true, enabled: true });

  // The bus starts the program itself from the file, beside the running writer.
  const ids = await desktopCall(
    '/com/brightfold/Ondalux/Search',
    'org.gnome.Shell.SearchProvider2.GetInitialResultSet',
    "['harbour', 'rocket']",
  );
  const id = /^\(\['([0-9a-f-]{36})'\],\)$/.exec(ids)?.[1];
  assert.ok(id, ids);
  const metas = await desktopCall(
    '/com/brightfold/Ondalux/Search',
    'org.gnome.Shell.SearchProvider2.GetResultMetas',
    `['${id}']`,
  );
  assert.match(metas, /'name': <'harbour rocket\.jpg'>/);
  assert.match(
    await desktopCall('/runner', 'org.kde.krunner1.Match', 'rocket'),
    new RegExp(`'${id}', 'harbour rocket\\.jpg', 'com\\.brightfold\\.Ondalux', 100`),
  );

  // Coming back to Settings reads the state anew, and switching off removes the files.
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'All Photos' }).click();
  await openSettings();
  await page.waitForFunction(() => document.querySelector('#settings-desktop-search ~ label input')?.checked === true);
  assert.equal(await box.isChecked(), true);
  await box.click();
  await page.waitForFunction(() => document.querySelector('#settings-desktop-search ~ label input')?.checked === false);
  assert.ok(files().every((f) => !existsSync(f)));
  assert.deepEqual(await rpc(server, 'DesktopSearch'), { available: true, enabled: false });
  // Still running until its next check, the service now answers nothing.
  assert.equal(
    await desktopCall(
      '/com/brightfold/Ondalux/Search',
      'org.gnome.Shell.SearchProvider2.GetInitialResultSet',
      "['rocket']",
    ),
    '(@as [],)',
  );
});

test('with a data directory of its own the page offers no desktop search', async () => {
  const dataDir = join(root, 'custom');
  const server = await live.serve(dataDir);
  const asked = page.waitForResponse((r) => r.url().endsWith('/rpc/Library/DesktopSearch'));
  await openSettings(server.url);
  await asked;
  // One frame after the answer, the section would have rendered.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal((await rpc(server, 'DesktopSearch')).available, false);
  assert.equal(await page.getByRole('heading', { name: 'Desktop search' }).count(), 0);
});

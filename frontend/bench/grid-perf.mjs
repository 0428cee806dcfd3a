// Measures All Photos with a large catalog: the time from the first `Browse` answer to the
// first painted thumbnail, frame times while scrolling, and the page's memory. Imports
// COUNT (default 20,000) small generated JPEG files into a fresh data directory through the
// real program, then drives Debian's Chromium. Prints a Markdown report.
//
//   node bench/grid-perf.mjs [COUNT]     (ONDALUX_PROGRAM, CHROMIUM as for the e2e tests)
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const program = process.env.ONDALUX_PROGRAM ?? resolve(here, '../../build/default/ondalux');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const samples = process.env.PHOTOS ?? resolve(here, '../../../shared/photos');
const count = Number(process.argv[2] ?? 20000);
const RUNS = 5;

const dataDir = mkdtempSync(join(tmpdir(), 'ondalux-perf-'));
let origin;
let token;

function start() {
  return new Promise((resolveStart, reject) => {
    const child = spawn(program, ['--serve'], {
      env: { ...process.env, ONDALUX_DATA_DIR: dataDir },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.once('error', reject);
    createInterface({ input: child.stdout }).once('line', (line) => {
      const m = /^Ondalux is serving at (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/.exec(line);
      if (!m) return reject(new Error(line));
      origin = m[1];
      token = m[2];
      resolveStart(child);
    });
  });
}

const auth = () => ({ Authorization: `Bearer ${token}` });

async function rpc(name, args = []) {
  const r = await fetch(`${origin}/rpc/Library/${name}`, {
    method: 'POST',
    headers: { ...auth(), 'X-Ondalux-Call': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await r.json();
  if (body.error) throw new Error(body.error);
  return body.result;
}

/** Imports FOLDER through ChooseFolder, answering its dialog, and waits for the job. */
async function importFolder(folder) {
  const call = rpc('ChooseFolder');
  let pending = [];
  while (pending.length === 0) {
    await new Promise((r) => setTimeout(r, 50));
    pending = await (await fetch(`${origin}/dialogs`, { headers: auth() })).json();
  }
  await fetch(`${origin}/dialogs/${pending[0].id}`, {
    method: 'POST',
    headers: { ...auth(), 'Content-Type': 'application/json' },
    body: JSON.stringify({ paths: [folder] }),
  });
  const job = await call;
  for (;;) {
    const [latest] = await rpc('Jobs');
    if (latest.id === job.id && latest.state !== 'running') return latest;
    await new Promise((r) => setTimeout(r, 250));
  }
}

function variant(base, n) {
  const comment = Buffer.from(`perf ${n}`);
  const head = Buffer.alloc(4);
  head.writeUInt16BE(0xfffe, 0);
  head.writeUInt16BE(comment.length + 2, 2);
  return Buffer.concat([base.subarray(0, 2), head, comment, base.subarray(2)]);
}

function rendererRSS(browserPid) {
  // Resident memory of the renderer processes under our own browser process, in MiB.
  const parent = new Map();
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      parent.set(
        pid,
        readFileSync(`/proc/${pid}/stat`, 'utf8')
          .replace(/^.*\) /, '')
          .split(' ')[1],
      );
    } catch {
      // The process ended meanwhile.
    }
  }
  const ours = (pid) => {
    for (let p = pid; p && p !== '0' && p !== '1'; p = parent.get(p)) if (p === String(browserPid)) return true;
    return false;
  };
  // Proportional set sizes (shared pages split between their users), largest first: the
  // first is the page's renderer.
  const sizes = [];
  for (const pid of parent.keys()) {
    if (!ours(pid)) continue;
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) sizes.push(Number(m[1]) / 1024);
    } catch {
      // The process ended meanwhile.
    }
  }
  return sizes.sort((a, b) => b - a);
}

function browserPid() {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes(`--ondalux-bench=${process.pid}`) && !cmd.includes('--type=')) return pid;
    } catch {
      // The process ended meanwhile.
    }
  }
  return undefined;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

const server = await start();
try {
  // A small real JPEG to copy: the program's own thumbnail of a sample photo.
  const seed = join(dataDir, 'seed');
  mkdirSync(seed);
  copyFileSync(join(samples, 'rocket.jpg'), join(seed, 'rocket.jpg'));
  await importFolder(seed);
  const { photos } = await rpc('Browse', [{ limit: 1 }]);
  const thumb = Buffer.from(
    await (await fetch(`${origin}/media/thumb/${photos[0].id}`, { headers: auth() })).arrayBuffer(),
  );
  await rpc('ForgetSource', [(await rpc('Sources'))[0].id]);

  const folder = join(dataDir, 'many');
  mkdirSync(folder);
  for (let i = 0; i < count; i++) writeFileSync(join(folder, `p${String(i).padStart(6, '0')}.jpg`), variant(thumb, i));
  const t0 = performance.now();
  const job = await importFolder(folder);
  const importSeconds = (performance.now() - t0) / 1000;
  const total = (await rpc('Browse', [{ limit: 1 }])).total;

  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // The marker switch finds our own browser process among any others on the machine.
    args: [
      '--headless',
      '--disable-gpu',
      '--no-first-run',
      `--ondalux-bench=${process.pid}`,
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    ],
  });
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(() => {
    // The moment the first grid thumbnail has decoded, on the page's clock.
    const look = () => {
      const img = document.querySelector('.grid .thumb img');
      if (img && img.complete && img.naturalWidth > 0) window.firstThumb = performance.now();
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });

  const firstThumb = [];
  const browseMs = [];
  for (let run = 0; run < RUNS; run++) {
    await page.goto(`${origin}/?token=${token}`);
    await page.waitForFunction(() => window.firstThumb !== undefined, null, { timeout: 30000 });
    const m = await page.evaluate(() => {
      const browse = performance.getEntriesByType('resource').find((e) => e.name.includes('/rpc/Library/Browse'));
      return { thumb: window.firstThumb, answered: browse.responseEnd, took: browse.responseEnd - browse.requestStart };
    });
    firstThumb.push(m.thumb - m.answered);
    browseMs.push(m.took);
  }

  // Scrolling: the content area moves 40 px per frame to the bottom and back.
  const frames = await page.evaluate(async () => {
    const el = document.querySelector('.content');
    const times = [];
    let last = performance.now();
    for (let dir of [1, -1]) {
      for (let i = 0; i < 90; i++) {
        el.scrollTop += 40 * dir;
        await new Promise((r) => requestAnimationFrame(r));
        const now = performance.now();
        times.push(now - last);
        last = now;
      }
    }
    return times;
  });

  // Page through 20 pages, then measure memory.
  for (let i = 0; i < 20 && !(await page.getByRole('button', { name: 'Next page' }).isDisabled()); i++) {
    const before = await page.getByTestId('pager-range').textContent();
    await page.getByRole('button', { name: 'Next page' }).click();
    await page.waitForFunction((b) => document.querySelector('[data-testid=pager-range]')?.textContent !== b, before);
  }
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name) => metrics.find((x) => x.name === name)?.value ?? NaN;
  const tiles = await page.locator('.grid .tile').count();
  const rss = rendererRSS(browserPid());
  await browser.close();

  console.log(`| measure | value |
|---|---|
| photos in the catalog | ${total.toLocaleString('en')} (import ${job.state}, ${importSeconds.toFixed(1)} s) |
| \`Browse\` call, first page (median of ${RUNS}) | ${median(browseMs).toFixed(1)} ms |
| first thumbnail painted after the \`Browse\` answer (median of ${RUNS}, max) | ${median(firstThumb).toFixed(1)} ms, ${Math.max(...firstThumb).toFixed(1)} ms |
| frame interval while scrolling (median, 95th percentile, max) | ${median(frames).toFixed(1)} / ${pct(frames, 0.95).toFixed(1)} / ${Math.max(...frames).toFixed(1)} ms |
| tiles in the document | ${tiles} |
| JS heap used after 20 pages | ${(metric('JSHeapUsedSize') / 1048576).toFixed(1)} MiB |
| DOM nodes | ${metric('Nodes')} |
| page renderer's proportional memory (other renderers) | ${rss[0]?.toFixed(1)} MiB (${
    rss
      .slice(1)
      .map((x) => x.toFixed(1))
      .join(', ') || 'none'
  }) |`);
} finally {
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  rmSync(dataDir, { recursive: true, force: true });
}

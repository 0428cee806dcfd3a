// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../../App';
import { createApi, type Job, type ModelStatus } from '../../api';
import type { Bridge } from '../../bridge';
import { testPhoto } from '../../testing/fixtures';

const MiB = 1024 * 1024;
const PACK = 'ab12cd34'.repeat(8);
const OTHER = '0f0f0f0f'.repeat(8);
const CLIP = 'CLIP ViT-L/14 DataComp.XL';

function status(change: Partial<ModelStatus> = {}): ModelStatus {
  return {
    models: [
      { id: 'clip', name: CLIP, dimension: 768, pixels: 224, tokens: 76, cutoff: 1.35 },
      { id: 'siglip2', name: 'SigLIP 2 SO400M/14', dimension: 1152, pixels: 384, tokens: 64, cutoff: 1.404 },
    ],
    active: '',
    pack: '',
    error: '',
    configured: true,
    downloadable: ['clip', 'siglip2'],
    installed: [],
    version: '0.1.14',
    ready: 5,
    indexed: 0,
    demo: [],
    downloads: {
      clip: {
        filename: 'c.zip',
        sha256: 'aa',
        bytes: 1633 * MiB,
        installedBytes: 1633 * MiB,
        received: 0,
        required: 3266 * MiB,
        available: 50_000 * MiB,
      },
    },
    ...change,
  };
}

const activeClip: Partial<ModelStatus> = {
  active: 'clip',
  pack: PACK,
  indexed: 3,
  installed: [
    { id: PACK, kind: 'clip', bytes: 1633 * MiB },
    { id: OTHER, kind: 'siglip2', bytes: 200 * MiB },
  ],
};

const downloading: Job = {
  id: 'd1',
  kind: 'model-download',
  state: 'running',
  total: 1633,
  processed: 120,
  failed: 0,
  detail: 'Downloading model · MiB',
  started: 1,
};

const modelOperations: string[] = ['Models', 'ImportModel', 'DownloadModel', 'UseModel', 'RemoveModel', 'Reindex'];

type Handler = (args: unknown[]) => unknown;

function start(models: ModelStatus, jobs: Job[] = [], extra: string[] = [], handlers: Record<string, Handler> = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      if (name in handlers) return handlers[name](args) as T;
      const answers: Record<string, unknown> = {
        Browse: { photos: Array.from({ length: 5 }, (_, i) => testPhoto(i)), total: 5 },
        Jobs: jobs,
        Categories: [],
        Albums: [],
        Sources: [],
        LaunchPhoto: '',
        Models: models,
        Stats: null,
        Reindex: { ...downloading, kind: 'index', id: 'i1' },
        DownloadModel: downloading,
        Resume: downloading,
      };
      if (!(name in answers)) throw new Error(`unexpected call ${name}`);
      return answers[name] as T;
    },
  };
  const names = new Set<string>([
    'Browse',
    'Jobs',
    'Categories',
    'Albums',
    'Sources',
    'LaunchPhoto',
    ...modelOperations,
    ...extra,
  ]);
  render(<App api={createApi(bridge, names)} bridge={bridge} />);
  return calls;
}

const sidebar = () => screen.getByRole('navigation', { name: 'Main' });

async function openSettings() {
  fireEvent.click(within(sidebar()).getByRole('button', { name: 'Settings' }));
  await screen.findByRole('heading', { name: 'Local models' });
}

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('model views', () => {
  test.each([
    {
      name: 'no model',
      models: status(),
      jobs: [],
      sidebar: 'No model selected',
      banner: [
        'Set up semantic search',
        'Install CLIP once to categorize and search these photos. Image analysis runs on your device.',
        '1.6 GiB download. Needs 3.2 GiB free · 48.8 GiB available.',
      ],
      bannerButton: 'Download CLIP',
      settings: [
        '224 px input · 768 dimensions · 1.6 GiB download.',
        'Installed packs appear here. Import a signed pack or download a model.',
      ],
      absent: ['This build has no model signing trust key, so it cannot verify, install or load model packs.'],
    },
    {
      name: 'active model with a partial index',
      models: status(activeClip),
      // The download that installed it: its counts were reset for the installation.
      jobs: [{ ...downloading, state: 'completed', total: 0, processed: 0, detail: 'Loading image and text encoders' }],
      sidebar: `Active model: ${CLIP}`,
      banner: [
        'Index photos for semantic search',
        '3 photos indexed out of 5. Index the rest to find them by description or example image.',
      ],
      bannerButton: 'Index library',
      settings: [
        '224 px input · 768 dimensions · Active · 1.6 GiB download.',
        '3 of 5 ready photos indexed.',
        'ab12cd34',
      ],
      absent: [
        'Install CLIP once to categorize and search these photos. Image analysis runs on your device.',
        '0 MiB received',
        '0 of 0 MiB received',
      ],
    },
    {
      name: 'a failed start-up check',
      models: status({ error: 'pack directory does not match its signed manifest' }),
      jobs: [{ ...downloading, state: 'failed', detail: 'download truncated' }],
      sidebar: 'No model selected',
      banner: ['Set up semantic search', 'download truncated'],
      bannerButton: 'Download CLIP',
      settings: ['pack directory does not match its signed manifest'],
      absent: [],
    },
    {
      name: 'a download in progress',
      models: status({ downloads: { clip: { ...status().downloads.clip, received: 120 * MiB } } }),
      jobs: [downloading],
      sidebar: 'No model selected',
      banner: [
        '120.0 MiB saved of 1.6 GiB. Needs 3.2 GiB free · 48.8 GiB available.',
        'Downloading model · MiB · 120 / 1,633',
      ],
      bannerButton: 'Resume CLIP download',
      settings: ['120 of 1,633 MiB received', '224 px input · 768 dimensions · 120.0 MiB saved of 1.6 GiB.'],
      absent: [],
    },
    {
      name: 'a build without a signing key',
      models: status({ configured: false }),
      jobs: [],
      sidebar: 'No model selected',
      banner: ['Set up semantic search'],
      bannerButton: null,
      settings: ['This build has no model signing trust key, so it cannot verify, install or load model packs.'],
      absent: ['Download CLIP'],
    },
  ])('$name', async (c) => {
    start(c.models, c.jobs);
    await screen.findByText(c.sidebar);
    for (const text of c.banner) await screen.findByText(text);
    const banner = screen.getByRole('region', {
      name: c.banner[0].startsWith('Index') ? 'Index photos for semantic search' : 'Set up semantic search',
    });
    if (c.bannerButton) within(banner).getByRole('button', { name: c.bannerButton });
    await openSettings();
    for (const text of c.settings) screen.getByText(text);
    for (const text of c.absent) expect(screen.queryByText(text)).toBeNull();

    const panel = screen.getByRole('region', { name: 'Local models' });
    const busy = c.jobs.some((j) => j.state === 'running');
    const importButton = within(panel).getByRole('button', { name: 'Import signed pack…' }) as HTMLButtonElement;
    expect(importButton.disabled).toBe(busy || !c.models.configured);
    const download = within(panel).getByRole('button', {
      name: new RegExp(`Download ${CLIP}|Resume download ${CLIP}`),
    }) as HTMLButtonElement;
    expect(download.disabled).toBe(busy || !c.models.configured);
    const reindex = within(panel).getByRole('button', { name: 'Reindex library' }) as HTMLButtonElement;
    expect(reindex.disabled).toBe(busy || c.models.active === '');
  });
});

describe('activity', () => {
  const failed: Job = { ...downloading, id: 'd0', state: 'failed', processed: 40, detail: 'unexpected EOF' };
  const completed: Job = {
    ...downloading,
    id: 'd2',
    state: 'completed',
    total: 0,
    processed: 0,
    detail: 'Loading image and text encoders',
  };

  test.each([
    { name: 'a failed download can be resumed', jobs: [failed], resume: true },
    { name: 'a download that completed later supersedes it', jobs: [completed, failed], resume: false },
  ])('$name', async ({ jobs, resume }) => {
    const calls = start(status(), jobs, ['Resume']);
    await openSettings();
    const activity = screen.getByRole('region', { name: 'Activity' });
    within(activity).getByText('40 of 1,633 MiB received');
    const button = within(activity).queryByRole('button', { name: 'Resume' });
    expect(button !== null).toBe(resume);
    if (!button) return;
    fireEvent.click(button);
    await waitFor(() => expect(calls.some((c) => c.name === 'Resume' && c.args[0] === 'd0')).toBe(true));
  });
});

describe('installed packs', () => {
  test('the pack in use cannot be used again; another pack can, and removing asks first', async () => {
    const calls = start(status(activeClip));
    await openSettings();
    const packs = screen.getByRole('list', { name: 'Installed packs' });
    expect((within(packs).getByRole('button', { name: 'Use pack ab12cd34' }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(packs).getByRole('button', { name: 'Use pack 0f0f0f0f' }) as HTMLButtonElement).disabled).toBe(
      false,
    );
    fireEvent.click(within(packs).getByRole('button', { name: 'Remove pack 0f0f0f0f' }));
    const dialog = await screen.findByRole('dialog', { name: 'Remove the installed model pack?' });
    within(dialog).getByText('Categories and manual assignments are kept.');
    expect(calls.some((c) => c.name === 'RemoveModel')).toBe(false);
  });

  test.each([
    ['with the operation registered', ['InstallDemoModel'] as string[], true],
    ['without it', [] as string[], false],
  ])('the demo pack is offered only %s', async (_name, extra, shown) => {
    start(status(), [], extra);
    await openSettings();
    expect(screen.queryByText('Demo colour model — recognises colours only') !== null).toBe(shown);
  });
});

describe('the set-up banner', () => {
  test('"Later" hides it for good and "Index library" starts the index', async () => {
    const calls = start(status(activeClip));
    const banner = await screen.findByRole('region', { name: 'Index photos for semantic search' });
    fireEvent.click(within(banner).getByRole('button', { name: 'Index library' }));
    await waitFor(() => expect(calls.some((c) => c.name === 'Reindex')).toBe(true));
    fireEvent.click(within(banner).getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('region', { name: 'Index photos for semantic search' })).toBeNull();
    expect(localStorage.getItem('ondalux-model-setup')).toBe('dismissed');
    cleanup();
    start(status(activeClip));
    await screen.findByText(`Active model: ${CLIP}`);
    await screen.findByText('p0.jpg');
    expect(screen.queryByRole('region', { name: 'Index photos for semantic search' })).toBeNull();
  });
});

const demoActive: Partial<ModelStatus> = { ...activeClip, demo: [PACK] };

describe('the demo pack', () => {
  test('is named as the demo everywhere a pack is named, and the banner offers the real models', async () => {
    start(status(demoActive));
    await screen.findByText('Active model: Demo colour model');
    const banner = await screen.findByRole('region', { name: 'Set up semantic search' });
    within(banner).getByText('The demo colour model is active; it does not recognise real scenes.');
    within(banner).getByText(
      'Install CLIP once to categorize and search these photos. Image analysis runs on your device.',
    );
    within(banner).getByRole('button', { name: 'Download CLIP' });
    expect(within(banner).queryByRole('button', { name: 'Index library' })).toBeNull();

    await openSettings();
    const packs = screen.getByRole('list', { name: 'Installed packs' });
    const rows = within(packs).getAllByRole('listitem');
    expect(rows[0].textContent).toContain('Demo colour model');
    expect(rows[0].textContent).toContain('ab12cd34');
    expect(rows[1].textContent).toContain('SigLIP 2 SO400M/14');
    // The supported models keep their names, and the demo makes none of them active.
    const supported = screen.getByRole('list', { name: 'Supported models' });
    within(supported).getByText(CLIP);
    expect(within(supported).queryByText('Active', { exact: false })).toBeNull();
  });
});

describe('publisher keys', () => {
  const KEY = 'ZcicwxWvvUfxSWDjE9EPDVjnOnyUn/gQ/g9y1w5pxoM=';
  const NEW = 'q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0xcA=';

  function startWithKeys() {
    let keys = [KEY];
    const calls = start(status(), [], ['PackKeys', 'AddPackKey', 'RemovePackKey'], {
      PackKeys: () => [...keys],
      AddPackKey: ([text]) => {
        if (text !== NEW) throw new Error('invalid publisher key');
        keys = [...keys, NEW];
        return null;
      },
      RemovePackKey: ([text]) => {
        keys = keys.filter((k) => k !== text);
        return null;
      },
    });
    return calls;
  }

  test('are listed shortened with the whole key on hover; a refused key shows the service’s error at the field', async () => {
    const calls = startWithKeys();
    await openSettings();
    const list = await screen.findByRole('list', { name: 'Publisher keys' });
    const shown = within(list).getByText('ZcicwxWvvU…5pxoM=');
    expect(shown.getAttribute('title')).toBe(KEY);
    expect(shown.className).toContain('mono');

    const field = screen.getByLabelText('Public key (base64)');
    const add = screen.getByRole('button', { name: 'Add key' }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'abc' } });
    fireEvent.click(add);
    expect((await screen.findByRole('alert')).textContent).toBe('invalid publisher key');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect((field as HTMLInputElement).value).toBe('abc');

    fireEvent.change(field, { target: { value: NEW } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(add);
    await screen.findByText('Publisher key added.');
    expect(within(list).getByText('q1w2e3r4t5…z0xcA=').getAttribute('title')).toBe(NEW);
    expect((field as HTMLInputElement).value).toBe('');
    expect(calls.filter((c) => c.name === 'AddPackKey').map((c) => c.args)).toEqual([['abc'], [NEW]]);
  });

  test('removing one asks first, then removes exactly that key', async () => {
    const calls = startWithKeys();
    await openSettings();
    fireEvent.click(await screen.findByRole('button', { name: 'Remove publisher key ZcicwxWvvU…5pxoM=' }));
    const dialog = await screen.findByRole('dialog', { name: 'Remove this publisher key?' });
    expect(calls.some((c) => c.name === 'RemovePackKey')).toBe(false);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Confirm' }));
    await screen.findByText('Publisher key removed.');
    await screen.findByText('No publisher keys added.');
    expect(calls.filter((c) => c.name === 'RemovePackKey').map((c) => c.args)).toEqual([[KEY]]);
  });

  test('a build without a key of its own points to them', async () => {
    start(status({ configured: false }), [], ['PackKeys', 'AddPackKey', 'RemovePackKey'], { PackKeys: () => [] });
    await openSettings();
    screen.getByText('Add the key of a pack’s publisher under Publisher keys to trust that publisher’s packs.');
    await screen.findByText('No publisher keys added.');
  });
});

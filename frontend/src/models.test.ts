import { describe, expect, test } from 'vitest';

import type { DownloadProgress, Job, ModelStatus } from './api';
import { activeModelName, modelJobNotice, packName, setupBanner } from './models';
import { modelStatus } from './testing/fixtures';

const MiB = 1024 * 1024;

function progress(change: Partial<DownloadProgress> = {}): DownloadProgress {
  return {
    filename: 'c.zip',
    sha256: 'aa',
    bytes: 1000 * MiB,
    installedBytes: 1000 * MiB,
    received: 0,
    required: 2000 * MiB,
    available: 4000 * MiB,
    ...change,
  };
}

const status = (change: Partial<ModelStatus> = {}): ModelStatus =>
  modelStatus({
    active: '',
    pack: '',
    downloadable: ['clip'],
    version: '',
    ready: 4,
    downloads: { clip: progress() },
    ...change,
  });

const job = (kind: string, state: string, detail: string): Job => ({
  id: 'j',
  kind,
  state,
  total: 0,
  processed: 0,
  failed: 0,
  detail,
  started: 0,
});

const DEMO = 'd'.repeat(64);
const REAL = 'e'.repeat(64);
const CLIP = 'CLIP ViT-L/14 DataComp.XL';
const DEMO_LINE = 'The demo colour model is active; it does not recognise real scenes.';
const named = (change: Partial<ModelStatus>) =>
  status({
    models: [{ id: 'clip', name: CLIP, dimension: 768, pixels: 224, tokens: 76, cutoff: 1.35 }],
    demo: [DEMO],
    ...change,
  });

describe('the set-up banner', () => {
  test.each([
    ['nothing ready yet', status({ ready: 0 }), [], null],
    ['every ready photo indexed', status({ active: 'clip', indexed: 4 }), [], null],
    [
      'one photo indexed',
      status({ active: 'clip', indexed: 1 }),
      [],
      {
        text: '1 photo indexed out of 4. Index the rest to find them by description or example image.',
        action: 'index',
      },
    ],
    [
      'free space short',
      status({ downloads: { clip: progress({ available: 1500 * MiB }) } }),
      [],
      { action: 'download', blocked: true, space: 'Needs 2.0 GiB free · 1.5 GiB available.' },
    ],
    [
      'a partial download',
      status({ downloads: { clip: progress({ received: 10 * MiB }) } }),
      [],
      { action: 'resume', size: '10.0 MiB saved of 1000.0 MiB.' },
    ],
    [
      'a download that finished but did not install',
      status({ downloads: { clip: progress({ received: 1000 * MiB }) } }),
      [],
      { action: 'resume', size: '1000.0 MiB download.' },
    ],
    ['no download address', status({ downloadable: [], downloads: {} }), [], { action: null, blocked: false }],
    ['no signing key', status({ configured: false }), [], { action: null }],
    [
      'the last index job failed',
      status({ active: 'clip' }),
      [job('index', 'failed', 'install a model before indexing'), job('model-download', 'failed', 'older')],
      { failure: 'install a model before indexing' },
    ],
    [
      'a later job of another kind does not hide it',
      status(),
      [job('import', 'completed', ''), job('model-download', 'failed', 'unknown model')],
      { failure: 'unknown model' },
    ],
    [
      'a failed job that was since redone',
      status(),
      [job('model-download', 'completed', ''), job('model-download', 'failed', 'unknown model')],
      { failure: undefined },
    ],
    // The demo pack counts as no model, whatever it has indexed, and the banner says why.
    [
      'the demo pack partly indexed',
      named({ active: 'clip', pack: DEMO, indexed: 1 }),
      [],
      { title: 'Set up semantic search', demo: DEMO_LINE, action: 'download' },
    ],
    [
      'the demo pack fully indexed',
      named({ active: 'clip', pack: DEMO, indexed: 4 }),
      [],
      { title: 'Set up semantic search', demo: DEMO_LINE, action: 'download' },
    ],
    [
      'the demo pack in a build without downloads',
      named({ active: 'clip', pack: DEMO, downloadable: [], downloads: {} }),
      [],
      { demo: DEMO_LINE, action: null },
    ],
    [
      'a real pack while the demo is installed',
      named({ active: 'clip', pack: REAL, indexed: 1 }),
      [],
      { title: 'Index photos for semantic search', action: 'index' },
    ],
  ])('%s', (_name, s, jobs, expected) => {
    const banner = setupBanner(s, jobs);
    if (expected === null) expect(banner).toBeNull();
    else expect(banner).toMatchObject(expected);
    if (banner && !('demo' in expected!)) expect(banner.demo).toBeUndefined();
  });
});

describe('naming the demo pack', () => {
  test.each([
    ['no model', named({}), '', CLIP],
    ['the demo pack active', named({ active: 'clip', pack: DEMO }), 'Demo colour model', 'Demo colour model'],
    ['a real pack active', named({ active: 'clip', pack: REAL }), CLIP, CLIP],
  ])('%s', (_name, s, active, notice) => {
    expect(activeModelName(s)).toBe(active);
    for (const kind of ['model', 'model-download']) {
      const done = job(kind, 'completed', `Model ready: ${CLIP}`);
      expect(modelJobNotice(`Model completed. Model ready: ${CLIP}`, done, s)).toBe(
        `Model completed. Model ready: ${notice}`,
      );
    }
  });

  test('installed packs go by the demo name only when the development key signed them', () => {
    const s = named({});
    expect(packName(s, { id: DEMO, kind: 'clip', bytes: 1 })).toBe('Demo colour model');
    expect(packName(s, { id: REAL, kind: 'clip', bytes: 1 })).toBe(CLIP);
  });

  test.each([
    ['a failed model job', job('model', 'failed', 'model pack has no valid Ondalux signature')],
    ['another kind of job', job('index', 'completed', 'Semantic index is up to date')],
  ])('%s names no model', (_name, j) => {
    expect(modelJobNotice('Indexing completed.', j, named({ active: 'clip', pack: DEMO }))).toBe('Indexing completed.');
  });
});

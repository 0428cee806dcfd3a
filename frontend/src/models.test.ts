import { describe, expect, test } from 'vitest';

import type { DownloadProgress, Job, ModelStatus } from './api';
import { setupBanner } from './models';

const MiB = 1024 * 1024;

function progress(change: Partial<DownloadProgress> = {}): DownloadProgress {
  return { filename: 'c.zip', sha256: 'aa', bytes: 1000 * MiB, installedBytes: 1000 * MiB, received: 0, required: 2000 * MiB, available: 4000 * MiB, ...change };
}

function status(change: Partial<ModelStatus> = {}): ModelStatus {
  return {
    models: [], active: '', pack: '', error: '', configured: true, downloadable: ['clip'], installed: [], version: '',
    ready: 4, indexed: 0, downloads: { clip: progress() }, demo: [], ...change,
  };
}

const job = (kind: string, state: string, detail: string): Job => ({ id: 'j', kind, state, total: 0, processed: 0, failed: 0, detail, started: 0 });

describe('the set-up banner', () => {
  test.each([
    ['nothing ready yet', status({ ready: 0 }), [], null],
    ['every ready photo indexed', status({ active: 'clip', indexed: 4 }), [], null],
    ['one photo indexed', status({ active: 'clip', indexed: 1 }), [], { text: '1 photo indexed out of 4. Index the rest to find them by description or example image.', action: 'index' }],
    ['free space short', status({ downloads: { clip: progress({ available: 1500 * MiB }) } }), [], { action: 'download', blocked: true, space: 'Needs 2.0 GiB free · 1.5 GiB available.' }],
    ['a partial download', status({ downloads: { clip: progress({ received: 10 * MiB }) } }), [], { action: 'resume', size: '10.0 MiB saved of 1000.0 MiB.' }],
    ['a download that finished but did not install', status({ downloads: { clip: progress({ received: 1000 * MiB }) } }), [], { action: 'resume', size: '1000.0 MiB download.' }],
    ['no download address', status({ downloadable: [], downloads: {} }), [], { action: null, blocked: false }],
    ['no signing key', status({ configured: false }), [], { action: null }],
    ['the last index job failed', status({ active: 'clip' }), [job('index', 'failed', 'install a model before indexing'), job('model-download', 'failed', 'older')], { failure: 'install a model before indexing' }],
    ['a later job of another kind does not hide it', status(), [job('import', 'completed', ''), job('model-download', 'failed', 'unknown model')], { failure: 'unknown model' }],
    ['a failed job that was since redone', status(), [job('model-download', 'completed', ''), job('model-download', 'failed', 'unknown model')], { failure: undefined }],
  ])('%s', (_name, s, jobs, expected) => {
    const banner = setupBanner(s, jobs);
    if (expected === null) expect(banner).toBeNull();
    else expect(banner).toMatchObject(expected);
  });
});

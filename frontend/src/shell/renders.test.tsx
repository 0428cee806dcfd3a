// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';

import { App } from '../App';
import { createApi, type Job } from '../api';
import type { Bridge } from '../bridge';

// Counts the renders of the library view, which shows no jobs.
const renders = vi.hoisted(() => ({ library: 0 }));
vi.mock('../views/LibraryView', async (importOriginal) => {
  const views = await importOriginal<typeof import('../views/LibraryView')>();
  return {
    ...views,
    LibraryView: () => {
      renders.library++;
      return views.LibraryView();
    },
  };
});

afterEach(cleanup);

/** A service whose running import has moved on by one photo at every poll. */
function importing() {
  let polls = 0;
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string): Promise<T> {
      const job: Job = {
        id: 'j1',
        kind: 'import',
        state: 'running',
        total: 100,
        processed: polls,
        failed: 0,
        detail: '',
        started: 1,
      };
      const answers: Record<string, unknown> = {
        Browse: { photos: [], total: 0 },
        Categories: [],
        Albums: [],
        Sources: [],
        Models: null,
        Stats: null,
        LaunchPhoto: '',
      };
      if (name === 'Jobs') return [{ ...job, processed: polls++ }] as T;
      if (!(name in answers)) throw new Error(`unexpected call ${name}`);
      return answers[name] as T;
    },
  };
  return bridge;
}

test('the job poll renders the job bar again but not a view that shows no jobs', { timeout: 10_000 }, async () => {
  const bridge = importing();
  render(<App api={createApi(bridge)} bridge={bridge} />);
  const meter = () => screen.getByRole('status', { name: 'Import in progress' }).querySelector('progress')!;
  await waitFor(() => expect(meter().value).toBe(1), { timeout: 3000 });
  const settled = renders.library;
  expect(settled).toBeGreaterThan(0);
  await waitFor(() => expect(meter().value).toBe(3), { timeout: 4000 });
  expect(renders.library).toBe(settled);
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../../App';
import { createApi, type CategorizeReport, type Job } from '../../api';
import type { Bridge } from '../../bridge';
import { pickLabel, progressLine, runStateLabel } from './categorize';
import { modelStatus, testPhoto } from '../../testing/fixtures';

const RUN = '11111111-1111-4111-8111-111111111111';

const models = modelStatus();

const category = { id: 'c1', name: 'Beach', query: 'beach', clip: 1, siglip: 1, count: 0, examples: [] };
const album = { id: 'a1', name: 'Trips', count: 3 };

function runJob(change: Partial<Job> = {}): Job {
  return {
    id: RUN,
    kind: 'categorize',
    state: 'partial',
    total: 10,
    processed: 8,
    failed: 2,
    detail: '',
    started: 1,
    ...change,
  };
}

function report(
  change: Partial<CategorizeReport> = {},
  counts: Partial<CategorizeReport['counts']> = {},
): CategorizeReport {
  return {
    spec: {
      id: RUN,
      model: 'CLIP',
      revision: 1,
      ruleCount: 1,
      workers: 2,
      sources: ['pics'],
      warnings: ['old: could not read 2 entries'],
      started: 1,
    },
    job: runJob(),
    counts: { pending: 0, categorized: 5, unmatched: 1, manual: 0, failed: 3, skipped: 1, ...counts },
    categories: [{ id: 'c1', name: 'Beach', count: 5 }],
    canContinue: true,
    ...change,
  };
}

const runOperations: string[] = [
  'Models',
  'ChooseCategorizeSources',
  'RemoveCategorizePick',
  'PreviewCategorize',
  'StartCategorize',
  'ContinueCategorize',
  'CancelCategorize',
  'CategorizeRuns',
  'CategorizeReport',
  'CategorizeIssues',
];

function start(answers: Record<string, unknown>, extra: string[] = []) {
  const calls: { name: string; args: unknown[] }[] = [];
  const handlers: Record<string, (d: unknown) => void> = {};
  const bridge: Bridge = {
    mode: 'window',
    on: (name, handler) => {
      handlers[name] = handler;
      return () => delete handlers[name];
    },
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      const all: Record<string, unknown> = {
        Browse: { photos: [], total: 0 },
        Jobs: [],
        Categories: [category],
        Albums: [album],
        Sources: [],
        LaunchPhoto: '',
        Models: models,
        CategorizeRuns: [],
        ...answers,
      };
      if (!(name in all)) throw new Error(`unexpected call ${name}`);
      const a = all[name];
      return (typeof a === 'function' ? a(...args) : a) as T;
    },
  };
  const names = new Set<string>([
    'Browse',
    'Jobs',
    'Categories',
    'Albums',
    'Sources',
    'LaunchPhoto',
    ...runOperations,
    ...extra,
  ]);
  render(<App api={createApi(bridge, names)} bridge={bridge} />);
  return { calls, handlers };
}

async function openCategorize() {
  fireEvent.click(within(screen.getByRole('navigation', { name: 'Main' })).getByRole('button', { name: 'Categorize' }));
  await screen.findByText('Drop folders or photos here to stage them for preview.');
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(cleanup);

describe('run texts', () => {
  test.each([
    [{ id: 'p', label: '/x/pics', files: 0, folders: 1 }, '/x/pics'],
    [{ id: 'p', label: '', files: 3, folders: 2 }, '2 folders and 3 photos'],
    [{ id: 'p', label: '', files: 1, folders: 0 }, '1 photo'],
  ])('pick %o reads %s', (pick, want) => expect(pickLabel(pick)).toBe(want));

  test.each([
    ['running', 'Categorizing'],
    ['partial', 'Completed with issues'],
    ['failed', 'Stopped with an error'],
    ['interrupted', 'Interrupted'],
    ['mystery', 'Results'],
  ])('state %s is labelled %s', (state, want) => expect(runStateLabel(state)).toBe(want));

  test.each([
    [report(), 'Completed with issues: 8 of 10 photos processed'],
    [
      report({ job: runJob({ state: 'cancelled', processed: 6 }) }, { pending: 4 }),
      'Cancelled: 6 of 10 photos processed · 4 unfinished',
    ],
  ])('progress line %#', (r, want) => expect(progressLine(r)).toBe(want));
});

describe('categorize view', () => {
  test('a staged pick is previewed, a change discards the preview, and a start opens the run', async () => {
    let previews = 0;
    const { calls, handlers } = start({
      ChooseCategorizeSources: { id: 'pk1', label: '/x/pics', files: 0, folders: 1 },
      PreviewCategorize: () => ({
        id: `pv${++previews}`,
        total: 3,
        indexed: 1,
        unavailable: 0,
        model: 'CLIP',
        ruleCount: 1,
        warnings: ['pics: could not read 1 entries'],
        filenames: ['a.jpg'],
      }),
      StartCategorize: runJob({ state: 'running', processed: 0 }),
      CategorizeReport: report({ job: runJob({ state: 'running', processed: 0 }) }),
    });
    await openCategorize();
    fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    await screen.findByText('/x/pics');
    // A drop staged elsewhere arrives as an event.
    handlers['categorize-pick']({ id: 'pk2', label: '', files: 2, folders: 0 });
    await screen.findByText('2 photos');

    fireEvent.click(screen.getByRole('button', { name: 'Preview' }));
    await screen.findByText('CLIP · 1 category rule');
    expect(calls.find((c) => c.name === 'PreviewCategorize')!.args).toEqual([['pk1', 'pk2'], [], []]);
    expect(screen.getByText('pics: could not read 1 entries')).toBeTruthy();
    expect(screen.getByText('Only these photos will be processed. Originals stay in place.')).toBeTruthy();

    // Choosing an album makes the preview stale.
    fireEvent.click(screen.getByLabelText('Trips'));
    expect(screen.queryByRole('button', { name: 'Start Categorization' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Preview' }));
    await screen.findByRole('button', { name: 'Start Categorization' });
    expect(calls.filter((c) => c.name === 'PreviewCategorize').at(-1)!.args).toEqual([['pk1', 'pk2'], [], ['a1']]);

    fireEvent.click(screen.getByRole('button', { name: 'Start Categorization' }));
    await screen.findByText('Categorizing: 0 of 10 photos processed');
    expect(calls.find((c) => c.name === 'StartCategorize')!.args).toEqual(['pv2', 2]);
    expect(screen.getByRole('button', { name: 'Cancel categorization' })).toBeTruthy();
  });

  test.each([
    { stored: null, chosen: null, sent: 2 },
    { stored: '8', chosen: null, sent: 8 },
    { stored: '3', chosen: null, sent: 2 },
    { stored: '8', chosen: '1', sent: 1 },
  ])(
    'a stored worker count of $stored, then $chosen chosen, starts the run with $sent workers',
    async ({ stored, chosen, sent }) => {
      if (stored !== null) localStorage.setItem('ondalux-preparation-workers', stored);
      const { calls } = start({
        ChooseCategorizeSources: { id: 'pk1', label: '/x/pics', files: 0, folders: 1 },
        PreviewCategorize: {
          id: 'pv',
          total: 1,
          indexed: 0,
          unavailable: 0,
          model: 'CLIP',
          ruleCount: 1,
          warnings: [],
        },
        StartCategorize: runJob({ state: 'running' }),
        CategorizeReport: report(),
      });
      await openCategorize();
      if (chosen !== null) {
        fireEvent.click(screen.getByRole('button', { name: 'Advanced' }));
        fireEvent.change(screen.getByLabelText('Preparation workers'), { target: { value: chosen } });
      }
      fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
      await screen.findByText('/x/pics');
      fireEvent.click(screen.getByRole('button', { name: 'Preview' }));
      fireEvent.click(await screen.findByRole('button', { name: 'Start Categorization' }));
      await waitFor(() => expect(calls.some((c) => c.name === 'StartCategorize')).toBe(true));
      expect(calls.find((c) => c.name === 'StartCategorize')!.args).toEqual(['pv', sent]);
    },
  );

  test('choosing a worker count remembers it', async () => {
    start({});
    await openCategorize();
    fireEvent.click(screen.getByRole('button', { name: 'Advanced' }));
    fireEvent.change(screen.getByLabelText('Preparation workers'), { target: { value: '4' } });
    expect(localStorage.getItem('ondalux-preparation-workers')).toBe('4');
  });

  test('without a model or rules the preview is not offered', async () => {
    start({ Models: { ...models, active: '' }, Categories: [] });
    await openCategorize();
    expect(screen.getByText('Load a local model to preview and start categorization.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Preview' }) as HTMLButtonElement).disabled).toBe(true);
  });

  test.each([
    {
      name: 'issues left and nothing pending',
      report: report(),
      shown: ['Retry failed', 'Retry skipped'],
      hidden: ['Resume unfinished'],
      text: null,
    },
    {
      name: 'unfinished photos before the issues',
      report: report({ job: runJob({ state: 'cancelled' }) }, { pending: 2 }),
      shown: ['Resume unfinished', 'Retry failed'],
      hidden: [],
      text: 'Resume unfinished photos before retrying issues.',
    },
    {
      name: 'rules changed',
      report: report({
        canContinue: false,
        continuationProblem: 'Category rules changed. Preview a new run to use the updated rules.',
      }),
      shown: [],
      hidden: ['Resume unfinished', 'Retry failed', 'Retry skipped'],
      text: 'Category rules changed. Preview a new run to use the updated rules.',
    },
  ])('the report of a run with $name', async (c) => {
    const { calls } = start({
      CategorizeRuns: [runJob()],
      Jobs: [runJob()],
      CategorizeReport: c.report,
      ContinueCategorize: runJob({ state: 'running' }),
    });
    await openCategorize();
    await screen.findByRole('heading', { name: runStateLabel(c.report.job.state) });
    expect(screen.getByText('old: could not read 2 entries')).toBeTruthy();
    for (const b of c.shown) expect(screen.getByRole('button', { name: b })).toBeTruthy();
    for (const b of c.hidden) expect(screen.queryByRole('button', { name: b })).toBeNull();
    if (c.text) expect(screen.getByText(c.text)).toBeTruthy();
    if (c.shown[0] === 'Retry failed') {
      fireEvent.click(screen.getByRole('button', { name: 'Retry failed' }));
      await waitFor(() => expect(calls.some((x) => x.name === 'ContinueCategorize')).toBe(true));
      expect(calls.find((x) => x.name === 'ContinueCategorize')!.args).toEqual([RUN, 'retry']);
    }
  });

  test("the job bar's View run opens the running run's report, not the one shown last", async () => {
    const running = runJob({ state: 'running', processed: 3 });
    const older = runJob({ id: 'older-run', state: 'completed' });
    sessionStorage.setItem('ondalux-categorize-run', older.id);
    const { calls } = start({
      CategorizeRuns: [running, older],
      Jobs: [running],
      CategorizeReport: (id: string) => report({ job: id === RUN ? running : older }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'View run' }));
    await screen.findByRole('heading', { name: runStateLabel('running') });
    const asked = calls.filter((x) => x.name === 'CategorizeReport').map((x) => x.args[0]);
    expect(asked).toContain(RUN);
    expect(asked).not.toContain(older.id);
  });

  test('issue lists page by forty and open the photos they name', async () => {
    const issues = Array.from({ length: 40 }, (_, i) => ({
      name: `f${i}.jpg`,
      photoId: i === 0 ? 'ph0' : '',
      state: 'failed',
      problem: 'bad',
    }));
    const photo = testPhoto(0, { id: 'ph0', name: 'f0.jpg', status: 'unreadable' });
    const { calls } = start({
      CategorizeRuns: [runJob()],
      Jobs: [runJob()],
      CategorizeReport: report(),
      CategorizeIssues: (_run: string, _kind: string, offset: number) => (offset === 0 ? issues : []),
      Browse: { photos: [photo], total: 1 },
    });
    await openCategorize();
    fireEvent.click(await screen.findByRole('button', { name: 'Show 3 analysis failures' }));
    await screen.findByText('f39.jpg');
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await screen.findByText('No photos with this issue.');
    expect(calls.filter((c) => c.name === 'CategorizeIssues').map((c) => c.args)).toEqual([
      [RUN, 'failed', 0],
      [RUN, 'failed', 40],
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Previous' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Open' }));
    await waitFor(() =>
      expect(calls.some((c) => c.name === 'Browse' && (c.args[0] as { runId: string }).runId === RUN)).toBe(true),
    );
  });
});

describe('run photos', () => {
  test('opened from a report category, with export', async () => {
    const { calls } = start({ CategorizeRuns: [runJob()], Jobs: [runJob()], CategorizeReport: report() });
    await openCategorize();
    const categories = await screen.findByRole('region', { name: 'Categories in this run' });
    fireEvent.click(within(categories).getByRole('button', { name: 'Beach' }));
    await screen.findByText('No run photos to display');
    const browse = calls.filter((x) => x.name === 'Browse').at(-1)!.args[0] as { runId: string; runCategory: string };
    expect([browse.runId, browse.runCategory]).toEqual([RUN, 'c1']);
    expect(screen.getByRole('button', { name: 'Export matching copies…' })).toBeDefined();
  });
});

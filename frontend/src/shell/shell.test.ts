import { describe, expect, test } from 'vitest';

import type { Job } from '../api';
import { jobTransition, Latest, type Seen } from './jobs';
import { filterOf, openView, refine, type ViewState } from './views';

function job(id: string, state: string): Job {
  return { id, kind: 'import', state, total: 2, processed: 2, failed: 0, detail: '', started: 0 };
}

describe('job transitions', () => {
  test('a job that finishes between polls gives one notice and one full refresh', () => {
    const polls = [
      job('a', 'running'),
      job('a', 'running'),
      job('a', 'completed'),
      job('a', 'completed'),
      job('a', 'completed'),
    ];
    let seen: Seen | null = null;
    const notices: string[] = [];
    let refreshes = 0;
    polls.forEach((j, i) => {
      const t = jobTransition(seen, j, i === 0);
      seen = t.seen;
      if (t.notice) notices.push(t.notice);
      if (t.fullRefresh) refreshes++;
    });
    expect(notices).toEqual(['Import completed (2 processed, 0 issues).']);
    expect(refreshes).toBe(1);
  });

  test.each([
    [
      'first poll of a finished job: refresh, no notice',
      null,
      job('a', 'completed'),
      true,
      { notice: undefined, fullRefresh: true },
    ],
    [
      'a new running job clears the notice',
      { id: 'a', state: 'completed' },
      job('b', 'running'),
      false,
      { notice: '', fullRefresh: false },
    ],
    [
      'nothing changed',
      { id: 'a', state: 'failed' },
      job('a', 'failed'),
      false,
      { notice: undefined, fullRefresh: false },
    ],
    [
      'a newer job that already finished',
      { id: 'a', state: 'completed' },
      job('b', 'failed'),
      false,
      { notice: 'Import failed (2 processed, 0 issues).', fullRefresh: true },
    ],
  ])('%s', (_name, seen, j, first, expected) => {
    const t = jobTransition(seen as Seen | null, j, first);
    expect({ notice: t.notice, fullRefresh: t.fullRefresh }).toEqual(expected);
    expect(t.seen).toEqual({ id: j.id, state: j.state });
  });

  test('no jobs at all changes nothing', () => {
    expect(jobTransition(null, undefined, true)).toEqual({ fullRefresh: false, seen: null });
  });
});

describe('request counter', () => {
  test('only the newest request counts, and cancel makes all stale', () => {
    const latest = new Latest();
    const first = latest.begin();
    const second = latest.begin();
    expect([first(), second()]).toEqual([false, true]);
    latest.cancel();
    expect(second()).toBe(false);
  });
});

describe('opening a view', () => {
  const browsed: ViewState = {
    view: 'library',
    run: null,
    category: '',
    album: 'al',
    name: 'beach',
    tags: ['dog'],
    allTags: true,
    sort: 'name',
    offset: 120,
    report: '',
  };

  test.each([
    ['plain', undefined, { category: '', album: '', sort: 'recent', report: '' }],
    ['for a run report', { report: 'r1' }, { category: '', album: '', sort: 'recent', report: 'r1' }],
    ['with a category', { category: 'c1' }, { category: 'c1', album: '', sort: 'distance' }],
    ['with an album', { album: 'a1' }, { category: '', album: 'a1', sort: 'recent' }],
  ])('%s resets the name filter, tags and offset', (_name, options, expected) => {
    const s = openView('library', options);
    expect(s).toMatchObject({ ...expected, name: '', offset: 0, tags: [], allTags: false, run: null });
  });

  test.each([[{ name: 'sea' }], [{ sort: 'recent' as const }], [{ tags: ['cat'] }]])(
    'changing %o goes back to the first page',
    (change) => {
      const s = refine(browsed, change);
      expect(s.offset).toBe(0);
      expect(s).toMatchObject(change);
      expect(s.album).toBe('al');
    },
  );
});

describe('the grid request', () => {
  test('takes the selection from the view state and the run fields from its run scope', () => {
    const scoped: ViewState = {
      ...openView('run-photos', {
        run: { id: 'r1', outcome: 'categorized', category: 'c2', label: 'Run' },
        tags: ['dog'],
      }),
      name: 'beach',
      offset: 60,
    };
    expect(filterOf(scoped)).toEqual({
      category: '',
      album: '',
      name: 'beach',
      tags: ['dog'],
      allTags: false,
      sort: 'recent',
      offset: 60,
      limit: 60,
      runId: 'r1',
      outcome: 'categorized',
      runCategory: 'c2',
    });
    expect(filterOf(openView('library'))).toMatchObject({ runId: '', outcome: '', runCategory: '' });
  });
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../App';
import { createApi, type Filter, type Statistics, type TransferResult } from '../api';
import type { Bridge } from '../bridge';

const empty: Statistics = {
  total: 0,
  categorized: 0,
  uncategorized: 0,
  categories: 0,
  tagged: 0,
  sessions: 0,
  distribution: [],
  tagSources: [],
  histogram: Array(20).fill(0),
  mean: null,
  median: null,
  recent: [],
};

const full: Statistics = {
  total: 1234,
  categorized: 4,
  uncategorized: 1230,
  categories: 3,
  tagged: 2,
  sessions: 1,
  distribution: [
    { id: 'c-beach', label: 'Beach', count: 3 },
    { id: 'c-city', label: 'City', count: 1 },
  ],
  tagSources: [{ label: 'face', count: 4 }],
  histogram: [0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0],
  mean: 1.375,
  median: 1.35,
  recent: [{ id: 'j1', kind: 'import', state: 'completed', total: 9, processed: 9, failed: 1, detail: '', started: 0 }],
};

function start(stats: Statistics, answers: Record<string, unknown> = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      const known: Record<string, unknown> = {
        Browse: { photos: [], total: 0 },
        Jobs: [],
        Categories: [],
        Albums: [],
        Sources: [],
        LaunchPhoto: '',
        Stats: stats,
        ...answers,
      };
      if (!(name in known)) throw new Error(`unexpected call ${name}`);
      return known[name] as T;
    },
  };
  const names = new Set<string>([
    'Browse',
    'Jobs',
    'Categories',
    'Albums',
    'Sources',
    'LaunchPhoto',
    'Stats',
    ...Object.keys(answers),
  ]);
  render(<App api={createApi(bridge, names)} bridge={bridge} />);
  return calls;
}

const sidebar = () => screen.getByRole('navigation', { name: 'Main' });

async function openView(label: string, heading: string) {
  fireEvent.click(await within(sidebar()).findByRole('button', { name: new RegExp(`^${label}`) }));
  return screen.findByRole('heading', { name: heading });
}

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('statistics view', () => {
  test('shows the counts, bars scaled to the largest, distances and recent imports', async () => {
    const calls = start(full);
    await openView('Statistics', 'Category distribution');
    const counts = [
      ['Photos', '1,234'],
      ['Categorized', '4'],
      ['Uncategorized', '1,230'],
      ['Categories', '3'],
      ['Tagged', '2'],
      ['Import sessions', '1'],
    ];
    for (const [label, value] of counts) {
      const term = screen.getAllByText(label).find((e) => e.tagName === 'DT')!;
      expect(term.nextElementSibling?.textContent).toBe(value);
    }
    const bars = within(screen.getByRole('list', { name: 'Category distribution' })).getAllByRole('listitem');
    expect(bars.map((b) => b.querySelector('.stat-bar-fill')!.getAttribute('style'))).toEqual([
      'width: 100%;',
      'width: 33.333333333333336%;',
    ]);
    expect(screen.getByText('Mean 1.375 · Median 1.350')).toBeTruthy();
    expect(screen.getAllByRole('img', { name: 'Match distance histogram' })[0].querySelectorAll('rect')).toHaveLength(
      20,
    );
    // The count says it counts tags, not photos.
    expect(within(screen.getByRole('list', { name: 'Tags by source' })).getByText('face · 4 tags')).toBeTruthy();
    expect(screen.queryByText(/No match distances/)).toBeNull();
    expect(
      within(screen.getByRole('list', { name: 'Recent imports' })).getByText('9 processed · 1 issue'),
    ).toBeTruthy();

    // A category's label opens All Photos on it.
    fireEvent.click(screen.getByRole('button', { name: 'City' }));
    await waitFor(() =>
      expect(calls.some((c) => c.name === 'Browse' && (c.args[0] as Filter).category === 'c-city')).toBe(true),
    );
  });

  test.each([
    { categorized: 4, histogram: Array(20).fill(0), text: 'No match distances between 1.10 and 1.50 (4 outside)' },
    {
      categorized: 1234,
      histogram: Array(20).fill(0),
      text: 'No match distances between 1.10 and 1.50 (1,234 outside)',
    },
  ])('distances that all lie outside the histogram say so: $text', async ({ categorized, histogram, text }) => {
    start({ ...full, categorized, histogram, mean: 1.62, median: 1.6, tagSources: [{ label: 'face', count: 1 }] });
    await openView('Statistics', 'Category distribution');
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole('img', { name: 'Match distance histogram' })).toBeNull();
    expect(screen.getByText('Mean 1.620 · Median 1.600')).toBeTruthy();
    expect(screen.getByText('face · 1 tag')).toBeTruthy();
  });

  test('an empty library shows every empty state', async () => {
    start(empty);
    await openView('Statistics', 'Category distribution');
    for (const text of [
      'No categorized photos yet.',
      'No calculated assignments',
      'No tagged photos yet.',
      'Your import history will appear here.',
    ])
      expect(screen.getByText(text)).toBeTruthy();
  });

  test.each([
    { uncategorized: 1230, badge: '1,230' },
    { uncategorized: 0, badge: null },
  ])('the Uncategorized entry carries a badge of $uncategorized', async ({ uncategorized, badge }) => {
    start({ ...empty, uncategorized });
    const entry = await within(sidebar()).findByRole('button', { name: /^Uncategorized/ });
    await waitFor(() => expect(entry.querySelector('.badge')?.textContent ?? null).toBe(badge));
  });
});

describe('settings catalog', () => {
  const answered = (importLibrary: TransferResult) => ({
    ImportLibrary: importLibrary,
    ExportLibrary: null,
    Backup: null,
    ClearLibrary: null,
  });

  test('an import lists its result and the originals to locate', async () => {
    const calls = start(empty, answered({ photos: 5, missing: 2, unresolved: ['a.jpg', 'b.jpg'] }));
    await openView('Settings', 'Catalog');
    fireEvent.click(screen.getByRole('button', { name: 'Import library…' }));
    expect(await screen.findByText('5 imported · 2 originals need to be located.')).toBeTruthy();
    const list = screen.getByRole('list', { name: 'Unavailable originals' });
    expect(
      within(list)
        .getAllByRole('listitem')
        .map((li) => li.textContent),
    ).toEqual(['a.jpg', 'b.jpg']);
    // The catalog changed: the shell refreshes, statistics included.
    expect(calls.filter((c) => c.name === 'Stats').length).toBeGreaterThan(1);
  });

  test('a complete import has no list, and a cancelled one shows nothing', async () => {
    start(empty, answered({ photos: 1, missing: 1, unresolved: ['x.jpg'] }));
    await openView('Settings', 'Catalog');
    fireEvent.click(screen.getByRole('button', { name: 'Import library…' }));
    expect(await screen.findByText('1 imported · 1 original needs to be located.')).toBeTruthy();
    cleanup();

    start(empty, answered({ photos: 3, missing: 0, unresolved: null }));
    await openView('Settings', 'Catalog');
    fireEvent.click(screen.getByRole('button', { name: 'Import library…' }));
    expect(await screen.findByText('3 imported · 0 originals need to be located.')).toBeTruthy();
    expect(screen.queryByRole('list', { name: 'Unavailable originals' })).toBeNull();
    cleanup();

    const calls = start(empty, answered({ photos: 0, missing: 0, unresolved: null }));
    await openView('Settings', 'Catalog');
    fireEvent.click(screen.getByRole('button', { name: 'Import library…' }));
    await waitFor(() => expect(calls.some((c) => c.name === 'ImportLibrary')).toBe(true));
    expect(screen.queryByText(/imported ·/)).toBeNull();
  });

  // Each says where the file went; a cancelled dialog (null) says nothing.
  test.each([
    {
      button: 'Back up SQLite…',
      op: 'Backup',
      path: '/home/u/Pictures/ondalux-library.sqlite3',
      text: 'Catalog backed up to /home/u/Pictures/ondalux-library.sqlite3.',
    },
    {
      button: 'Export library…',
      op: 'ExportLibrary',
      path: '/home/u/ondalux-library.json',
      text: 'Library exported to /home/u/ondalux-library.json.',
    },
    { button: 'Back up SQLite…', op: 'Backup', path: null, text: null },
    { button: 'Export library…', op: 'ExportLibrary', path: null, text: null },
  ])('$button answered $path', async ({ button, op, path, text }) => {
    const calls = start(empty, { ...answered({ photos: 0, missing: 0, unresolved: null }), [op]: path });
    await openView('Settings', 'Catalog');
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(calls.some((c) => c.name === op)).toBe(true));
    if (text) expect(await screen.findByText(text)).toBeTruthy();
    else {
      await waitFor(() => expect(screen.getByRole('button', { name: button }).hasAttribute('disabled')).toBe(false));
      expect(screen.queryByText(/backed up to|exported to/)).toBeNull();
    }
  });

  test('export calls the service', async () => {
    const calls = start(empty, answered({ photos: 0, missing: 0, unresolved: null }));
    await openView('Settings', 'Catalog');
    fireEvent.click(screen.getByRole('button', { name: 'Export library…' }));
    await waitFor(() => expect(calls.some((c) => c.name === 'ExportLibrary')).toBe(true));
  });
});

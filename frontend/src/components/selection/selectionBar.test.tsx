// @vitest-environment jsdom
import { cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../../App';
import { operations } from '../../../generated/operations';
import { createApi, type Filter, type Job } from '../../api';
import type { Bridge } from '../../bridge';
import { testID, testPhoto } from '../../testing/fixtures';

// The whole page renders a grid of 60 tiles with 25,000 photos behind it: on a busy machine that
// takes longer than the default second of the queries that wait.
configure({ asyncUtilTimeout: 5000 });

type Call = { name: string; args: unknown[] };

/** The library with TOTAL photos, pages of 60 answered from the filter's offset. */
function start(total: number, answers: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const table: Record<string, unknown> = {
    Jobs: [] as Job[],
    Categories: [],
    Albums: [{ id: testID(900), name: 'Trip', count: total }],
    Sources: [],
    LaunchPhoto: '',
    Models: null,
    Stats: null,
    SaveAlbum: testID(900),
    RemoveAlbumPhoto: null,
    AssignMany: null,
    PreviewExport: null,
    TagFacets: [],
    ...answers,
  };
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      if (name === 'Browse') {
        const f = args[0] as Filter;
        const n = Math.max(0, Math.min(f.limit || 60, total - f.offset));
        return { photos: Array.from({ length: n }, (_, i) => testPhoto(f.offset + i)), total } as T;
      }
      if (!(name in table)) throw new Error(`unexpected call ${name}`);
      return table[name] as T;
    },
  };
  render(<App api={createApi(bridge, new Set(operations))} bridge={bridge} />);
  return calls;
}

const named = (calls: Call[], name: string) => calls.filter((c) => c.name === name);
const bar = () => screen.getByRole('toolbar', { name: 'Selection' });

// Ctrl+A (or Cmd+A) once the grid's list has settled: a list that is still being set up starts
// a selection of its own when it settles, so the keys are pressed again until one holds.
async function selectAll(key: { ctrlKey?: boolean; metaKey?: boolean }) {
  await waitFor(() => {
    fireEvent.keyDown(document.body, { key: 'a', ...key });
    expect(bar()).toBeTruthy();
  });
}

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('the selection bar', () => {
  test('Ctrl+A stands for the filter: the album gets it with no ids, and more than 20,000 are not assigned', async () => {
    const calls = start(25000);
    await screen.findByRole('checkbox', { name: 'Select p0.jpg' });
    await selectAll({ ctrlKey: true });
    await within(bar()).findByText('25,000 photos selected');

    fireEvent.click(within(bar()).getByRole('button', { name: 'Assign' }));
    await screen.findByText('invalid photo selection');
    expect(named(calls, 'AssignMany')).toEqual([]);

    fireEvent.click(within(bar()).getByRole('button', { name: 'Add to album…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Add 25,000 photos to an album' });
    fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: ' Everything ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await screen.findByText('Album saved.');
    const [saved] = named(calls, 'SaveAlbum');
    expect(saved.args[0]).toBe('Everything');
    expect((saved.args[1] as Filter).offset).toBe(0);
    expect(saved.args[2]).toBeNull();

    // Escape clears the selection.
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('toolbar', { name: 'Selection' })).toBeNull());
  });

  test('a photo taken out of Ctrl+A makes the ids explicit, read page by page', async () => {
    const calls = start(130);
    await screen.findByRole('checkbox', { name: 'Select p0.jpg' });
    await selectAll({ metaKey: true });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select p1.jpg' }));
    await within(bar()).findByText('129 photos selected');
    fireEvent.click(within(bar()).getByRole('button', { name: 'Assign' }));
    await waitFor(() => expect(named(calls, 'AssignMany')).toHaveLength(1));
    const [ids, category] = named(calls, 'AssignMany')[0].args as [string[], string];
    expect(category).toBe('');
    expect(ids).toHaveLength(129);
    expect(ids).not.toContain(testID(1));
    expect(ids).toContain(testID(129));
    await within(bar()).findByText('129 photos assigned to Uncategorized.');
    expect(within(bar()).getByRole('button', { name: 'Undo assignment' })).toBeTruthy();
  });

  test('in an album two photos leave it, are exported with their ids, and compare side by side', async () => {
    const calls = start(3, {
      ComparePhotos: [
        { photo: testPhoto(0), folder: '/a' },
        { photo: testPhoto(2), folder: '/b' },
      ],
    });
    fireEvent.click(await screen.findByRole('button', { name: /^Trip/ }));
    await waitFor(() =>
      expect(named(calls, 'Browse').some((c) => (c.args[0] as Filter).album === testID(900))).toBe(true),
    );
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Select p0.jpg' }));
    // With a selection, a plain click on a tile toggles it.
    await screen.findByRole('toolbar', { name: 'Selection' });
    fireEvent.click(screen.getByRole('button', { name: 'Open p2.jpg' }));
    await within(bar()).findByText('2 photos selected');

    fireEvent.click(within(bar()).getByRole('button', { name: 'Compare' }));
    const compare = await screen.findByRole('dialog', { name: 'Comparing 2 photos' });
    expect(named(calls, 'ComparePhotos')[0].args).toEqual([[testID(0), testID(2)]]);
    expect(within(compare).queryByRole('button', { name: 'Keep left photo' })).toBeNull();
    fireEvent.click(within(compare).getByRole('button', { name: 'Close comparison' }));

    fireEvent.click(within(bar()).getByRole('button', { name: 'Export…' }));
    await waitFor(() => expect(named(calls, 'PreviewExport')).toHaveLength(1));
    const [filter, ids, group] = named(calls, 'PreviewExport')[0].args as [Filter, string[], boolean];
    expect(filter.album).toBe(testID(900));
    expect(ids).toEqual([testID(0), testID(2)]);
    expect(group).toBe(false);

    fireEvent.click(within(bar()).getByRole('button', { name: 'Remove from album' }));
    await screen.findByText('2 photos removed from album. Original files unchanged.');
    expect(named(calls, 'RemoveAlbumPhoto').map((c) => c.args)).toEqual([
      [testID(900), testID(0)],
      [testID(900), testID(2)],
    ]);
  });
});

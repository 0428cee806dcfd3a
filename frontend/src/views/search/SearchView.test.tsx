// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../../App';
import { createApi, type Category, type HistoryEntry, type ModelStatus, type SearchResults } from '../../api';
import type { Bridge } from '../../bridge';
import { categoryCutoff } from './search';
import { modelStatus } from '../../testing/fixtures';

const SEARCH_ID = '11111111-1111-4111-8111-111111111111';
const RED: Category = { id: 'c-red', name: 'Reds', query: 'red', clip: 1.3, siglip: 1.369, count: 3, examples: [] };

const models = (active: string): ModelStatus =>
  modelStatus({
    models: [{ id: 'clip', name: 'CLIP', dimension: 512, pixels: 224, tokens: 76, cutoff: 1.35 }],
    active,
    pack: active ? 'ab'.repeat(32) : '',
    ready: 3,
    indexed: 3,
  });

function results(total: number, change: Partial<SearchResults> = {}): SearchResults {
  const matches = Array.from({ length: Math.min(total, 60) }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    name: `m${i}.jpg`,
    distance: 1 + i / 100,
  }));
  return {
    id: SEARCH_ID,
    matches,
    total,
    indexed: 70,
    effective: total ? matches[matches.length - 1].distance : undefined,
    default: 1.35,
    ...change,
  };
}

interface Call {
  name: string;
  args: unknown[];
}

function start({
  active = 'clip',
  history = [] as HistoryEntry[],
  page = results(3),
  reference = 'ref.jpg',
  search = undefined as (() => unknown) | undefined,
} = {}) {
  const calls: Call[] = [];
  let remembered = history;
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      const answers: Record<string, () => unknown> = {
        Browse: () => ({ photos: [], total: 3 }),
        Jobs: () => [],
        Categories: () => [RED],
        Albums: () => [],
        Sources: () => [],
        LaunchPhoto: () => '',
        Models: () => models(active),
        Stats: () => null,
        History: () => remembered,
        Search: search ?? (() => page),
        SearchPage: () => ({ ...page, total: 0, matches: [], effective: undefined }),
        SearchAlbum: () => 'album-1',
        SaveSearchCategory: () => 'cat-1',
        Reference: () => reference,
        CategoryGallery: () => ({ cards: [], totalCategories: 1, totalPhotos: 3, matchingPhotos: 3 }),
        DeleteHistory: () => {
          remembered = args[0] === '' ? [] : remembered.filter((h) => h.id !== args[0]);
          return null;
        },
      };
      if (!(name in answers)) throw new Error(`unexpected call ${name}`);
      return answers[name]() as T;
    },
  };
  const names = new Set<string>([
    'Browse',
    'Jobs',
    'Categories',
    'Albums',
    'Sources',
    'LaunchPhoto',
    'Models',
    'History',
    'DeleteHistory',
    'Search',
    'SearchPage',
    'SearchAlbum',
    'SaveSearchCategory',
    'Reference',
    'CategoryGallery',
    'SaveCategory',
    'MatchPreview',
  ]);
  render(<App api={createApi(bridge, names)} bridge={bridge} />);
  return calls;
}

const named = (calls: Call[], name: string) => calls.filter((c) => c.name === name);

async function openSearch() {
  fireEvent.click(
    within(screen.getByRole('navigation', { name: 'Main' })).getByRole('button', { name: 'Semantic Search' }),
  );
  return (await screen.findByRole('searchbox', { name: 'Describe the photos you want…' })) as HTMLInputElement;
}

const searchButton = () => screen.getByRole('button', { name: 'Search' }) as HTMLButtonElement;

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('semantic search', () => {
  test.each([
    { name: 'no model', active: '', text: 'red', enabled: false },
    { name: 'nothing typed', active: 'clip', text: '   ', enabled: false },
    { name: 'a description', active: 'clip', text: 'red', enabled: true },
  ])('the search button with $name', async ({ active, text, enabled }) => {
    start({ active });
    const field = await openSearch();
    await screen.findByText(active ? 'Active model: CLIP' : 'No model selected');
    fireEvent.change(field, { target: { value: text } });
    expect(searchButton().disabled).toBe(!enabled);
  });

  test('Enter searches with the scope only; the slider starts at the default and moving it re-pages', async () => {
    const calls = start({ page: results(3, { default: 1.404 }) });
    const field = await openSearch();
    await screen.findByText('Active model: CLIP');
    fireEvent.change(screen.getByRole('combobox', { name: 'Scope' }), { target: { value: RED.id } });
    fireEvent.change(field, { target: { value: ' red car ' } });
    fireEvent.submit(field.form!);
    await screen.findByText('m2.jpg');
    expect(named(calls, 'Search')[0].args).toEqual([
      ' red car ',
      false,
      { x: 0, y: 0, w: 0, h: 0 },
      { category: RED.id },
    ]);
    const slider = screen.getByRole('slider', { name: 'Cutoff' }) as HTMLInputElement;
    expect(slider.value).toBe('1.404');
    expect((screen.getByRole('checkbox', { name: 'Adaptive cutoff' }) as HTMLInputElement).checked).toBe(true);
    await waitFor(() => expect(named(calls, 'History').length).toBeGreaterThan(1));
    for (const tile of screen.getAllByText(/^1\.0[0-2]0$/)) expect(tile.className).toBe('distance-badge');

    fireEvent.change(slider, { target: { value: '0.5' } });
    await screen.findByText('No matches at this cutoff');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Adaptive cutoff' }));
    await waitFor(() => expect(named(calls, 'SearchPage')).toHaveLength(2));
    expect(named(calls, 'SearchPage').map((c) => c.args)).toEqual([
      [SEARCH_ID, 0.5, true, 0],
      [SEARCH_ID, 0.5, false, 0],
    ]);
    expect(named(calls, 'Search')).toHaveLength(1);
  });

  test('a reference shows its preview and crop frame; removing it resets the crop', async () => {
    const calls = start();
    await openSearch();
    await screen.findByText('Active model: CLIP');
    fireEvent.click(screen.getByRole('button', { name: 'Reference' }));
    const image = (await screen.findByRole('img', { name: 'Reference ref.jpg' })) as HTMLImageElement;
    expect(image.getAttribute('src')).toBe('/media/reference/00000000-0000-0000-0000-000000000000?v=1');
    expect(searchButton().disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Crop' }));
    fireEvent.change(screen.getByRole('slider', { name: 'Width' }), { target: { value: '0.5' } });
    fireEvent.change(screen.getByRole('slider', { name: 'Left' }), { target: { value: '0.25' } });
    expect((screen.getByRole('slider', { name: 'Left' }) as HTMLInputElement).max).toBe('0.5');
    expect(screen.getByTestId('crop-frame').style.left).toBe('25%');
    expect(screen.getByTestId('crop-frame').style.width).toBe('50%');
    fireEvent.click(searchButton());
    await waitFor(() => expect(named(calls, 'Search')).toHaveLength(1));
    expect(named(calls, 'Search')[0].args.slice(0, 3)).toEqual(['', true, { x: 0.25, y: 0, w: 0.5, h: 1 }]);

    fireEvent.click(screen.getByRole('button', { name: 'Remove reference' }));
    expect(screen.queryByRole('img', { name: 'Reference ref.jpg' })).toBeNull();
    expect(searchButton().disabled).toBe(true);
  });

  test('a running search says so and can be cancelled; its late answer is dropped', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const calls = start({ search: () => new Promise((resolve) => (answer = resolve)) });
    await openSearch();
    await screen.findByText('Active model: CLIP');
    fireEvent.click(screen.getByRole('button', { name: 'Reference' }));
    await screen.findByRole('img', { name: 'Reference ref.jpg' });
    fireEvent.click(searchButton());
    expect((await screen.findByRole('status', { name: '' })).textContent).toBe('Searching…');
    for (const name of ['Crop', 'Remove reference', 'Reference']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled, name).toBe(true);
    }
    expect(screen.queryByRole('button', { name: 'Search' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(searchButton().disabled).toBe(false));
    expect(screen.queryByText('Searching…')).toBeNull();
    expect((screen.getByRole('button', { name: 'Crop' }) as HTMLButtonElement).disabled).toBe(false);
    const histories = named(calls, 'History').length;
    await act(async () => answer(results(3)));
    expect(screen.queryByRole('region', { name: 'Search results' })).toBeNull();
    expect(named(calls, 'History')).toHaveLength(histories);
  });

  test.each([
    { name: 'a text search', text: 'red', reference: false, asks: false, description: '' },
    { name: 'a reference-only search', text: '', reference: true, asks: true, description: 'red things' },
  ])('saving $name as a category', async ({ text, reference, asks, description }) => {
    const calls = start({ page: results(3, { effective: 1.2 }) });
    const field = await openSearch();
    await screen.findByText('Active model: CLIP');
    if (reference) {
      fireEvent.click(screen.getByRole('button', { name: 'Reference' }));
      await screen.findByRole('img', { name: 'Reference ref.jpg' });
    }
    fireEvent.change(field, { target: { value: text } });
    fireEvent.click(searchButton());
    await screen.findByText('m0.jpg');
    fireEvent.click(screen.getByRole('button', { name: 'Save as category' }));
    const dialog = await screen.findByRole('dialog', { name: 'Save as category' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Name' }), { target: { value: 'Reds ' } });
    const save = within(dialog).getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(within(dialog).queryByRole('textbox', { name: 'Category description' }) !== null).toBe(asks);
    expect(save.disabled).toBe(asks);
    if (asks)
      fireEvent.change(within(dialog).getByRole('textbox', { name: 'Category description' }), {
        target: { value: description },
      });
    fireEvent.click(save);
    await waitFor(() => expect(named(calls, 'SaveSearchCategory')).toHaveLength(1));
    expect(named(calls, 'SaveSearchCategory')[0].args).toEqual([SEARCH_ID, 'Reds', description, 1.201]);
    await screen.findByText('Category saved. Use “Reindex library” to apply it.');
  });

  test('saving the matches to an album passes the cutoff and the adaptive flag', async () => {
    const calls = start();
    const field = await openSearch();
    await screen.findByText('Active model: CLIP');
    fireEvent.change(field, { target: { value: 'red' } });
    fireEvent.click(searchButton());
    await screen.findByText('m0.jpg');
    fireEvent.click(screen.getByRole('button', { name: 'Save to album' }));
    const dialog = await screen.findByRole('dialog', { name: 'Save matches to an album' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Name' }), { target: { value: 'Trips' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(named(calls, 'SearchAlbum')).toHaveLength(1));
    expect(named(calls, 'SearchAlbum')[0].args).toEqual([SEARCH_ID, 'Trips', 1.35, true]);
  });

  test('recent searches fill the field, image searches do not, and entries can be removed or cleared', async () => {
    const calls = start({
      history: [
        { id: 'h1', text: 'red car', at: 2 },
        { id: 'h2', text: '[Image Search]', at: 1 },
      ],
    });
    const field = await openSearch();
    const recent = screen.getByRole('region', { name: 'Recent searches' });
    fireEvent.click(await within(recent).findByRole('button', { name: 'red car' }));
    expect(field.value).toBe('red car');
    expect(within(recent).queryByRole('button', { name: '[Image Search]' })).toBeNull();
    fireEvent.click(within(recent).getByRole('button', { name: 'Remove red car' }));
    await waitFor(() => expect(within(recent).queryByText('red car')).toBeNull());
    fireEvent.click(within(recent).getByRole('button', { name: 'Clear history' }));
    await waitFor(() => expect(within(recent).queryByText('[Image Search]')).toBeNull());
    expect(named(calls, 'DeleteHistory').map((c) => c.args)).toEqual([['h1'], ['']]);
  });

  test('"Search this category" opens the search scoped to it', async () => {
    start();
    fireEvent.click(
      await within(screen.getByRole('navigation', { name: 'Main' })).findByRole('button', { name: /Reds/ }),
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Search this category' }));
    await screen.findByRole('searchbox', { name: 'Describe the photos you want…' });
    expect((screen.getByRole('combobox', { name: 'Scope' }) as HTMLSelectElement).value).toBe(RED.id);
  });

  test("a category's photos lead back to Categories and to its rule in Edit Rules", async () => {
    start();
    const openReds = async () =>
      fireEvent.click(
        await within(screen.getByRole('navigation', { name: 'Main' })).findByRole('button', { name: /Reds/ }),
      );
    await openReds();
    fireEvent.click(await screen.findByRole('button', { name: 'Edit rule' }));
    await screen.findByRole('heading', { name: 'Edit Rules', level: 1 });
    expect(((await screen.findByRole('textbox', { name: 'Name' })) as HTMLInputElement).value).toBe('Reds');
    expect((screen.getByRole('textbox', { name: 'Description' }) as HTMLTextAreaElement).value).toBe('red');

    await openReds();
    fireEvent.click(await screen.findByRole('button', { name: 'Back to Categories' }));
    await screen.findByRole('heading', { name: 'Categories', level: 1 });
  });

  test.each([
    [0.0004, 0.001],
    [2.5, 2],
    [1.2, 1.201],
    [1.2344, 1.235],
    [0, 0.001],
  ])('a cutoff of %f is saved as %f', (given, saved) => {
    expect(categoryCutoff(given)).toBe(saved);
  });
});

// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../App';
import { createApi, type Category, type Histogram, type Job, type ModelStatus, type TriagePage } from '../api';
import type { Bridge } from '../bridge';
import { cutoffNote } from './categories/CategoriesView';
import { moved, sortRules } from './rules/rules';
import { testID, testPhoto, modelStatus } from '../testing/fixtures';

function category(i: number, fields: Partial<Category> = {}): Category {
  return {
    id: testID(100 + i),
    name: `c${i}`,
    query: `q${i}`,
    clip: 1.3,
    siglip: 1.369,
    count: 0,
    examples: [],
    ...fields,
  };
}

const models = (active: string, indexed = 3): ModelStatus =>
  modelStatus({ active, pack: active ? 'a'.repeat(64) : '', ready: 3, indexed });

type Answer = unknown | ((args: unknown[]) => unknown);

function start(view: string, answers: Record<string, Answer>) {
  const calls: { name: string; args: unknown[] }[] = [];
  const base: Record<string, Answer> = {
    Browse: { photos: [], total: 0 },
    Jobs: [] as Job[],
    Categories: [],
    Albums: [],
    Sources: [],
    LaunchPhoto: '',
    Models: models('clip'),
    Stats: null,
  };
  const table = { ...base, ...answers };
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      if (!(name in table)) throw new Error(`unexpected call ${name}`);
      const a = table[name];
      return (typeof a === 'function' ? await (a as (args: unknown[]) => unknown)(args) : a) as T;
    },
  };
  const names = new Set<string>([
    ...Object.keys(table),
    'Detail',
    'Assign',
    'Undo',
    'Suggestions',
    'Reindex',
    'SaveCategory',
    'DeleteCategory',
    'ResetCategories',
    'ReorderCategories',
    'AddExample',
    'RemoveExample',
    'ImportCategories',
    'ExportCategories',
    'MatchPreview',
    'CategoryGallery',
    'Triage',
    'AssignUncategorized',
    'UndoTriageAssignment',
    'DeleteCategories',
  ]);
  render(<App api={createApi(bridge, names)} bridge={bridge} />);
  fireEvent.click(within(screen.getByRole('navigation', { name: 'Main' })).getByRole('button', { name: view }));
  return calls;
}

const named = (calls: { name: string; args: unknown[] }[], name: string) => calls.filter((c) => c.name === name);

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('rule table', () => {
  const cats = [
    category(1, { name: 'beta', query: 'Sunny BEACH', count: 2, clip: 1.2, siglip: 1.5 }),
    category(2, { name: 'alpha', query: 'city', count: 9, clip: 1.3, siglip: 1.1 }),
    category(3, { name: 'gamma', query: 'beach at night', count: 2, clip: 1.25, siglip: 1.3 }),
  ];
  const names = (list: Category[]) => list.map((c) => c.name);
  test.each([
    ['rule order is the display order', '', 'order', false, ['beta', 'alpha', 'gamma']],
    ['by name', '', 'name', false, ['alpha', 'beta', 'gamma']],
    ['by photo count, most first, then name', '', 'count', false, ['alpha', 'beta', 'gamma']],
    ['threshold by the CLIP column', '', 'threshold', false, ['beta', 'gamma', 'alpha']],
    ['threshold by the SigLIP column with SigLIP 2 active', '', 'threshold', true, ['alpha', 'gamma', 'beta']],
    ['the filter reads names and descriptions without case', 'beach', 'order', false, ['beta', 'gamma']],
  ] as const)('%s', (_name, text, sort, siglip, want) =>
    expect(names(sortRules(cats, text, sort, siglip))).toEqual(want),
  );

  test.each([
    [0, -1, null],
    [2, 1, null],
    [1, -1, ['b', 'a', 'c']],
    [1, 1, ['a', 'c', 'b']],
  ] as const)('moving %i by %i', (index, step, want) => expect(moved(['a', 'b', 'c'], index, step)).toEqual(want));
});

describe('Edit Rules', () => {
  test('moving a rule saves the whole order; the first cannot move up', async () => {
    const calls = start('Edit Rules', { Categories: [category(1), category(2), category(3)], ReorderCategories: null });
    const up = await screen.findByRole('button', { name: 'Move c1 up' });
    expect((up as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Move c3 up' }));
    await screen.findByText('Category order saved.');
    expect(named(calls, 'ReorderCategories').map((c) => c.args)).toEqual([[[testID(101), testID(103), testID(102)]]]);
  });

  test('the preview follows edits once shown and drops answers that were overtaken', async () => {
    const answers: ((h: Histogram) => void)[] = [];
    const calls = start('Edit Rules', {
      Categories: [category(1, { query: 'red things' })],
      MatchPreview: () => new Promise<Histogram>((resolve) => answers.push(resolve)),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Edit c1' }));
    const description = screen.getByRole('textbox', { name: 'Description' });
    fireEvent.click(screen.getByRole('button', { name: 'Preview matches' }));
    await waitFor(() => expect(answers.length).toBe(1));
    const bins = (n: number) => Array.from({ length: 40 }, (_, i) => (i === 20 ? n : 0));
    await act(async () => answers[0]({ bins: bins(4), included: 4, total: 9 }));
    await screen.findByText('4 of 9 indexed photos meet the cutoff.');
    expect(screen.getByTestId('cutoff-mark').getAttribute('x1')).toBe(String(1.3 * 200));

    // Two edits: the first answer arrives after the second and is dropped.
    fireEvent.change(description, { target: { value: 'blue things' } });
    await waitFor(() => expect(answers.length).toBe(2), { timeout: 2000 });
    fireEvent.change(screen.getByRole('spinbutton', { name: 'CLIP cutoff' }), { target: { value: '0.9' } });
    await waitFor(() => expect(answers.length).toBe(3), { timeout: 2000 });
    await act(async () => answers[2]({ bins: bins(1), included: 1, total: 9 }));
    await act(async () => answers[1]({ bins: bins(7), included: 7, total: 9 }));
    await screen.findByText('1 of 9 indexed photos meet the cutoff.');
    expect(screen.queryByText('7 of 9 indexed photos meet the cutoff.')).toBeNull();
    const sent = named(calls, 'MatchPreview').map((c) => c.args[0] as Category);
    expect(sent.map((c) => [c.query, c.clip])).toEqual([
      ['red things', 1.3],
      ['blue things', 1.3],
      ['blue things', 0.9],
    ]);
    expect(sent[0].id).toBe(testID(101));
  });

  test('without an active model the preview cannot be asked for', async () => {
    start('Edit Rules', { Categories: [category(1)], Models: models('') });
    fireEvent.click(await screen.findByRole('button', { name: 'Edit c1' }));
    expect((screen.getByRole('button', { name: 'Preview matches' }) as HTMLButtonElement).disabled).toBe(true);
  });

  test('deleting a category asks first and names it', async () => {
    const calls = start('Edit Rules', { Categories: [category(1, { name: 'cats' })], DeleteCategory: null });
    fireEvent.click(await screen.findByRole('button', { name: 'Edit cats' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete category' }));
    const dialog = await screen.findByRole('dialog', { name: 'Delete cats?' });
    within(dialog).getByText('Its images return to Uncategorized. Your originals stay in place.');
    expect(named(calls, 'DeleteCategory')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Confirm' }));
    await screen.findByText('Category deleted.');
    expect(named(calls, 'DeleteCategory').map((c) => c.args)).toEqual([[testID(101)]]);
  });

  test('a new category starts with the default cutoffs and saves what was typed', async () => {
    const calls = start('Edit Rules', { Categories: [category(1)], SaveCategory: testID(200) });
    fireEvent.click(await screen.findByRole('button', { name: 'New category' }));
    const form = screen.getByRole('form', { name: 'New category' });
    expect((within(form).getByRole('spinbutton', { name: 'SigLIP 2 cutoff' }) as HTMLInputElement).value).toBe('1.369');
    fireEvent.change(within(form).getByRole('textbox', { name: 'Name' }), { target: { value: 'dogs' } });
    fireEvent.change(within(form).getByRole('textbox', { name: 'Description' }), { target: { value: 'a dog' } });
    fireEvent.change(within(form).getByRole('spinbutton', { name: 'CLIP cutoff' }), { target: { value: '5' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save rule' }));
    await screen.findByText('Category saved. Reindex to update automatic assignments.');
    const saved = named(calls, 'SaveCategory')[0].args[0] as Category;
    expect([saved.id, saved.name, saved.query, saved.clip, saved.siglip]).toEqual(['', 'dogs', 'a dog', 2, 1.369]);
  });
});

function triagePage(
  cards: TriagePage['cards'],
  counts: TriagePage['counts'] = { unmatched: cards.length },
): TriagePage {
  return { cards, counts, total: cards.length, offset: 0 };
}

describe('Uncategorized', () => {
  const cats = [category(1, { name: 'cats' }), category(2, { name: 'dogs' })];
  const card = (i: number, state: TriagePage['cards'][0]['state'] = 'unmatched') => ({
    photo: testPhoto(i),
    state,
    problem: '',
    suggestions: [
      { id: testID(101), name: 'cats', distance: 0.8123, cutoff: 1.3, eligible: true },
      { id: testID(102), name: 'dogs', distance: 1.4, cutoff: 1.3, eligible: false },
    ],
  });

  test('a suggestion assigns; undo puts the photo back in its queue and focuses it', async () => {
    let assigned = false;
    const calls = start('Uncategorized', {
      Categories: cats,
      Triage: () => triagePage(assigned ? [card(2)] : [card(1), card(2)]),
      AssignUncategorized: () => {
        assigned = true;
        return null;
      },
      UndoTriageAssignment: () => {
        assigned = false;
        return null;
      },
    });
    const list = await screen.findByRole('list', { name: 'Photos to review' });
    const first = await within(list).findByRole('listitem', { name: 'p1.jpg' });
    const cats1 = within(first).getByRole('button', { name: 'cats' });
    expect(cats1.getAttribute('title')).toBe('Distance 0.812 · cutoff 1.300');
    expect(cats1.className).toContain('eligible');
    expect(within(first).getByRole('button', { name: 'dogs' }).className).not.toContain('eligible');
    const asked = named(calls, 'Triage')[0].args;
    expect(asked[0]).toMatchObject({ limit: 24, sort: 'best', offset: 0, name: '', runId: '', outcome: '' });
    expect(asked.slice(1)).toEqual(['', '']);

    fireEvent.click(cats1);
    await screen.findByText('p1.jpg assigned to cats.');
    expect(named(calls, 'AssignUncategorized').map((c) => c.args)).toEqual([[testID(1), testID(101)]]);
    await waitFor(() => expect(within(list).queryByRole('listitem', { name: 'p1.jpg' })).toBeNull());
    // The focus moves to the card now at the same place.
    await waitFor(() => expect(document.activeElement?.getAttribute('aria-label')).toBe('p2.jpg'));

    // Ctrl+Z while typing in the filename filter does nothing.
    const filter = screen.getByRole('searchbox', { name: 'Filter filenames' });
    fireEvent.keyDown(filter, { key: 'z', ctrlKey: true });
    expect(named(calls, 'UndoTriageAssignment')).toEqual([]);
    fireEvent.keyDown(document.body, { key: 'z', ctrlKey: true });
    await waitFor(() => expect(named(calls, 'UndoTriageAssignment').map((c) => c.args)).toEqual([[testID(1)]]));
    await waitFor(() => expect(named(calls, 'Triage').at(-1)!.args.slice(1)).toEqual(['', testID(1)]));
    await waitFor(() => expect(document.activeElement?.getAttribute('aria-label')).toBe('p1.jpg'));
  });

  test.each([
    [
      'while a job runs',
      [{ id: 'j', kind: 'index', state: 'running', total: 0, processed: 0, failed: 0, detail: '', started: 1 }],
      models('clip'),
      'Suggestions refresh when the current job finishes.',
    ],
    ['without an index', [], models('clip', 0), 'You can assign photos now. Index the library to see suggestions.'],
  ])('a card without suggestions %s says why', async (_name, jobs, status, text) => {
    start('Uncategorized', {
      Categories: cats,
      Jobs: jobs,
      Models: status,
      Triage: triagePage([{ ...card(1), suggestions: null }]),
    });
    await screen.findByText(text);
  });

  test.each([
    ['nothing to review', '', 'No uncategorized photos', 'Unmatched photos and analysis issues will appear here.'],
    ['a queue with nothing in it', 'failed', 'No photos match this review filter', 'Try changing the review filters.'],
  ])('empty: %s', async (_name, queue, title, text) => {
    const calls = start('Uncategorized', { Categories: cats, Triage: triagePage([], { unmatched: 0 }) });
    await screen.findByText('No uncategorized photos');
    if (queue) {
      fireEvent.change(screen.getByRole('combobox', { name: 'Show' }), { target: { value: queue } });
      await waitFor(() => expect(named(calls, 'Triage').at(-1)!.args[1]).toBe(queue));
    }
    await screen.findByText(title);
    screen.getByText(text);
  });

  test('a waiting card says whether it needs indexing or only categorizing', async () => {
    start('Uncategorized', {
      Categories: cats,
      Triage: triagePage([
        { ...card(1, 'pending'), indexed: true },
        { ...card(2, 'pending'), indexed: false, suggestions: null },
        { ...card(3, 'unmatched'), indexed: true },
      ]),
    });
    const list = await screen.findByRole('list', { name: 'Photos to review' });
    const status = async (name: string) =>
      (await within(list).findByRole('listitem', { name })).querySelector('.triage-state')?.textContent;
    expect(await status('p1.jpg')).toBe('Needs categorizing');
    expect(await status('p2.jpg')).toBe('Needs indexing');
    expect(await status('p3.jpg')).toBe('No match');
  });

  test('the queue list shows each count', async () => {
    start('Uncategorized', {
      Categories: cats,
      Triage: triagePage([card(1)], { unmatched: 1, failed: 2, pending: 3 }),
    });
    const show = await screen.findByRole('combobox', { name: 'Show' });
    await waitFor(() =>
      expect(
        within(show)
          .getAllByRole('option')
          .map((o) => o.textContent),
      ).toEqual([
        'All uncategorized (6)',
        'No match (1)',
        'Could not analyze (2)',
        'Needs indexing (3)',
        'Original unavailable (0)',
        'Manually unassigned (0)',
      ]),
    );
  });
});

describe('the viewer', () => {
  test('suggests categories for the photo and assigns the one clicked', async () => {
    const p = testPhoto(1);
    const calls = start('Uncategorized', {
      Categories: [category(1, { name: 'cats' })],
      Triage: triagePage([{ photo: p, state: 'unmatched', problem: '', suggestions: null }]),
      Detail: { photo: p, tags: null, suggestions: [] },
      Suggestions: [{ id: testID(101), name: 'cats', distance: 0.91234 }],
      Assign: null,
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Open p1.jpg' }));
    const viewer = await screen.findByRole('dialog', { name: 'p1.jpg' });
    await within(viewer).findByText('No detected tags.');
    fireEvent.click(within(viewer).getByRole('button', { name: 'Suggest categories' }));
    const list = await within(viewer).findByRole('list', { name: 'Suggested categories' });
    expect(named(calls, 'Suggestions').map((c) => c.args)).toEqual([[testID(1)]]);
    fireEvent.click(within(list).getByRole('button', { name: 'cats 0.912' }));
    await within(viewer).findByText('Assignment saved.');
    expect(named(calls, 'Assign').map((c) => c.args)).toEqual([[testID(1), testID(101)]]);
  });

  test('offers no suggestions without an active model', async () => {
    const p = testPhoto(1);
    start('Uncategorized', {
      Models: models(''),
      Categories: [category(1)],
      Triage: triagePage([{ photo: p, state: 'pending', problem: '', suggestions: null }]),
      Detail: { photo: p, tags: [], suggestions: [] },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Open p1.jpg' }));
    const viewer = await screen.findByRole('dialog', { name: 'p1.jpg' });
    await within(viewer).findByText('Original file available');
    expect(within(viewer).queryByRole('button', { name: 'Suggest categories' })).toBeNull();
  });
});

describe('Categories', () => {
  test.each([
    ['siglip2', 'SigLIP 2 cutoffs'],
    ['clip', 'CLIP cutoffs'],
    ['', 'No active model · CLIP rule cutoffs'],
  ])('cutoff note for "%s"', (model, note) => expect(cutoffNote(model)).toBe(note));

  test('cards count matches and photos, and open the category', async () => {
    const gallery = {
      cards: [
        {
          id: testID(101),
          name: 'cats',
          query: 'a cat',
          count: 3,
          matches: 3,
          cutoff: 1.338,
          cover: testID(5),
          coverAt: 9,
        },
      ],
      totalCategories: 1,
      totalPhotos: 3,
      matchingPhotos: 3,
    };
    const calls = start('Categories', { Categories: [category(1, { name: 'cats' })], CategoryGallery: gallery });
    const list = await screen.findByRole('list', { name: 'Categories' });
    screen.getByText('1 category · 3 photos');
    within(list).getByText('3 / 3 photos');
    within(list).getByText('Maximum distance 1.338');
    expect(named(calls, 'CategoryGallery')[0].args).toEqual(['', 'name', [], false]);
    fireEvent.click(within(within(list).getByRole('listitem', { name: 'cats' })).getByRole('button'));
    await waitFor(() =>
      expect(named(calls, 'Browse').at(-1)!.args[0]).toMatchObject({ category: testID(101), sort: 'distance' }),
    );
  });

  test('several chosen categories go with one confirmation and one call', async () => {
    const card = (i: number) => ({
      id: testID(100 + i),
      name: `c${i}`,
      query: `q${i}`,
      count: 0,
      matches: 0,
      cutoff: 1.3,
      cover: '',
      coverAt: 0,
    });
    let cards = [1, 2, 3, 4].map(card);
    const calls = start('Categories', {
      Categories: () => cards.map((c, i) => category(i + 1, { id: c.id, name: c.name })),
      CategoryGallery: () => ({ cards, totalCategories: cards.length, totalPhotos: 0, matchingPhotos: 0 }),
      DeleteCategories: (args: unknown[]) => {
        const gone = args[0] as string[];
        cards = cards.filter((c) => !gone.includes(c.id));
        return null;
      },
    });
    // Without a categorized photo the cards are folded away until asked for.
    fireEvent.click(await screen.findByRole('button', { name: 'Show the 4 categories' }));
    const list = await screen.findByRole('list', { name: 'Categories' });
    await within(list).findByRole('listitem', { name: 'c4' });
    expect(screen.queryByRole('button', { name: /^Delete/ })).toBeNull();
    for (const name of ['c1', 'c3']) fireEvent.click(within(list).getByRole('checkbox', { name: `Select ${name}` }));
    screen.getByText('2 selected');
    fireEvent.click(screen.getByRole('button', { name: 'Delete 2 categories' }));
    const dialog = await screen.findByRole('dialog', { name: 'Delete 2 categories?' });
    within(dialog).getByText('Their images return to Uncategorized. Your originals stay in place.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Confirm' }));
    await screen.findByText('2 categories deleted.');
    expect(named(calls, 'DeleteCategories').map((c) => c.args)).toEqual([[[testID(101), testID(103)]]]);
    await waitFor(() => expect(within(list).queryByRole('listitem', { name: 'c1' })).toBeNull());
    expect(screen.queryByText(/selected$/)).toBeNull();

    // "Select all shown" picks every listed card; one left is named in the question.
    fireEvent.click(screen.getByRole('button', { name: 'Select all shown' }));
    screen.getByText('2 selected');
    fireEvent.click(within(list).getByRole('checkbox', { name: 'Select c2' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete 1 category' }));
    await screen.findByRole('dialog', { name: 'Delete c4?' });
  });
});

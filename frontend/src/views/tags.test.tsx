// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';

import { App } from '../App';
import { createApi, type TagSummary, type TextPage } from '../api';
import type { Bridge } from '../bridge';
import { tagRows } from './tags/tags';
import { highlight, queryWords } from './search/TextSearch';
import { testPhoto } from '../testing/fixtures';

const tagOperations: string[] = [
  'TagOptions',
  'SaveTagOptions',
  'TagSupport',
  'TagLibrary',
  'ClearTags',
  'TagSummary',
  'TagFacets',
  'SearchText',
];

function start(answers: Record<string, unknown | ((args: unknown[]) => unknown)> = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      const all: Record<string, unknown> = {
        Browse: { photos: [testPhoto(1), testPhoto(2)], total: 2 },
        Jobs: [],
        Categories: [],
        Albums: [],
        Sources: [],
        LaunchPhoto: '',
        Models: null,
        Stats: null,
        TagOptions: { classification: 0.3, animal: 0.6, face: 0.5, text: 0.5, maxLabels: 12, auto: true },
        TagSupport: { classification: false, animal: true, face: true, text: false },
        TagSummary: [],
        TagFacets: [],
        SaveTagOptions: null,
        ClearTags: null,
        ...answers,
      };
      if (!(name in all)) throw new Error(`unexpected call ${name}`);
      const a = all[name];
      return (typeof a === 'function' ? (a as (args: unknown[]) => unknown)(args) : a) as T;
    },
  };
  const names = new Set<string>(['Browse', 'Jobs', 'Categories', 'Albums', 'Sources', 'LaunchPhoto', ...tagOperations]);
  render(<App api={createApi(bridge, names)} bridge={bridge} />);
  return calls;
}

const sidebar = () => screen.getByRole('navigation', { name: 'Main' });
const open = (label: string) => fireEvent.click(within(sidebar()).getByRole('button', { name: label }));

beforeEach(() => localStorage.clear());
afterEach(cleanup);

const summary: TagSummary[] = [
  { name: 'beach', source: 'classification', count: 3, confidence: 0.31 },
  { name: 'Cat', source: 'animal', count: 5, confidence: 0.62 },
  { name: 'has face', source: 'face', count: 3, confidence: 0.9 },
  { name: 'text detected', source: 'text', count: 1, confidence: 0.95 },
];

describe('the tag table rows', () => {
  test.each([
    { filter: '', sort: 'count', want: ['Cat', 'beach', 'has face', 'text detected'] },
    { filter: '', sort: 'name', want: ['beach', 'Cat', 'has face', 'text detected'] },
    { filter: '', sort: 'source', want: ['Cat', 'beach', 'has face', 'text detected'] },
    { filter: '', sort: 'confidence', want: ['text detected', 'has face', 'Cat', 'beach'] },
    { filter: ' FACE', sort: 'count', want: ['has face'] },
    { filter: 'text', sort: 'name', want: ['text detected'] },
    { filter: 'zebra', sort: 'name', want: [] },
  ] as const)('$filter by $sort', ({ filter, sort, want }) => {
    expect(tagRows(summary, filter, sort).map((t) => t.name)).toEqual(want);
  });
});

describe('text matches', () => {
  test.each([
    { query: 'hello, world!', words: ['hello', 'world'] },
    { query: '"rec*" NEAR(a)', words: ['rec', 'NEAR', 'a'] },
    { query: '?!', words: [] },
  ])('words of $query', ({ query, words }) => expect(queryWords(query)).toEqual(words));

  test.each([
    { snippet: 'Total 12.50 total', words: ['total'], html: '<mark>Total</mark> 12.50 <mark>total</mark>' },
    { snippet: 'receipts and receipt', words: ['receipt'], html: 'receipts and <mark>receipt</mark>' },
    { snippet: '<b>x</b>', words: ['b'], html: '&lt;<mark>b</mark>&gt;x&lt;/<mark>b</mark>&gt;' },
    { snippet: 'plain', words: [], html: 'plain' },
  ])('marks $words in $snippet', ({ snippet, words, html }) => {
    expect(renderToStaticMarkup(<>{highlight(snippet, words)}</>)).toBe(html);
  });
});

describe('Tags & OCR', () => {
  test('settings show the stored values, each provider state, and save what was edited', async () => {
    const calls = start();
    open('Tags & OCR');
    const labels = await screen.findByRole('spinbutton', { name: 'Scene & object labels' });
    await waitFor(() => expect((labels as HTMLInputElement).value).toBe('0.3'));
    expect(screen.getByText('Cats and dogs').parentElement!.textContent).toContain('Available');
    expect(screen.getByText('OCR').parentElement!.textContent).toContain('Provider missing');
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Maximum scene labels' }), { target: { value: '7' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save settings' }));
    await waitFor(() => expect(calls.some((c) => c.name === 'SaveTagOptions')).toBe(true));
    expect(calls.find((c) => c.name === 'SaveTagOptions')!.args).toEqual([
      { classification: 0.3, animal: 0.6, face: 0.5, text: 0.5, maxLabels: 7, auto: true },
    ]);
  });

  test('until the options load the fields show the defaults', async () => {
    start({ TagOptions: () => new Promise(() => undefined) });
    open('Tags & OCR');
    const values = ['Scene & object labels', 'Cats and dogs', 'Face rectangles', 'OCR', 'Maximum scene labels'].map(
      (name) => (screen.getByRole('spinbutton', { name }) as HTMLInputElement).value,
    );
    expect(values).toEqual(['0.25', '0.5', '0.5', '0.5', '10']);
    expect((screen.getByRole('checkbox', { name: 'Tag during import' }) as HTMLInputElement).checked).toBe(false);
  });

  test('the table pages by the remembered size and a tag opens All Photos filtered by it', async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({
      name: `tag${String(i).padStart(2, '0')}`,
      source: 'classification',
      count: 30 - i,
      confidence: 0.5,
    }));
    const calls = start({ TagSummary: many });
    open('Tags & OCR');
    await screen.findByText('tag00');
    expect(screen.queryByText('tag25')).toBeNull();
    expect(screen.getByText('1–25 of 30')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(screen.getByText('tag29')).toBeTruthy();
    fireEvent.change(screen.getByRole('combobox', { name: 'Tags per page' }), { target: { value: '50' } });
    expect(localStorage.getItem('ondalux-tags-per-page')).toBe('50');
    expect(screen.getByText('tag00')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'tag03' }));
    await waitFor(() =>
      expect(calls.some((c) => c.name === 'Browse' && (c.args[0] as { tags: string[] }).tags[0] === 'tag03')).toBe(
        true,
      ),
    );
  });

  test('empty states tell an empty library from a filter that matches nothing', async () => {
    start({ TagSummary: summary.slice(0, 1) });
    open('Tags & OCR');
    await screen.findByText('beach');
    fireEvent.change(screen.getByRole('searchbox', { name: 'Filter tags' }), { target: { value: 'zebra' } });
    expect(screen.getByRole('heading', { name: 'No matching tags' })).toBeTruthy();
    cleanup();
    start();
    open('Tags & OCR');
    expect(await screen.findByRole('heading', { name: 'No tags yet' })).toBeTruthy();
  });

  test('clearing asks first, then clears', async () => {
    const calls = start({ TagSummary: summary });
    open('Tags & OCR');
    await screen.findByText('beach');
    fireEvent.click(screen.getByRole('button', { name: 'Clear tags' }));
    expect(calls.some((c) => c.name === 'ClearTags')).toBe(false);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Remove all generated tags?')).toBeTruthy();
    expect(within(dialog).getByText('Photo files and categories are kept.')).toBeTruthy();
    fireEvent.click(
      within(dialog)
        .getAllByRole('button')
        .find((b) => !b.classList.contains('dialog-cancel') && b.textContent !== '')!,
    );
    await waitFor(() => expect(calls.some((c) => c.name === 'ClearTags')).toBe(true));
  });
});

describe('the tag facet panel', () => {
  test('asks once the typing stops, with the scope, and picking filters the grid', async () => {
    const calls = start({
      TagFacets: (args: unknown[]) =>
        args[2] === 'ca'
          ? [{ name: 'cat', count: 2 }]
          : [
              { name: 'cat', count: 2 },
              { name: 'dog', count: 1 },
            ],
    });
    fireEvent.change(await screen.findByRole('searchbox', { name: 'Filter filenames' }), { target: { value: 'p1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Filter by tags' }));
    const find = screen.getByRole('searchbox', { name: 'Find a tag' });
    fireEvent.change(find, { target: { value: 'c' } });
    fireEvent.change(find, { target: { value: 'ca' } });
    await screen.findByRole('list', { name: 'Available tags' });
    await waitFor(() => expect(calls.filter((c) => c.name === 'TagFacets').map((c) => c.args[2])).toEqual(['ca']));
    expect(calls.find((c) => c.name === 'TagFacets')!.args).toEqual([
      { category: '', album: '', name: 'p1' },
      false,
      'ca',
    ]);
    fireEvent.click(within(screen.getByRole('list', { name: 'Available tags' })).getByRole('button', { name: /cat/ }));
    await waitFor(() => {
      const last = calls.filter((c) => c.name === 'Browse').at(-1)!.args[0] as { tags: string[]; offset: number };
      expect(last.tags).toEqual(['cat']);
      expect(last.offset).toBe(0);
    });
  });

  test('the empty panel says whether the search or the view has no tags', async () => {
    start();
    fireEvent.click(await screen.findByRole('button', { name: 'Filter by tags' }));
    expect(await screen.findByText('No tagged photos in this view yet.')).toBeTruthy();
    fireEvent.change(screen.getByRole('searchbox', { name: 'Find a tag' }), { target: { value: 'zz' } });
    expect(await screen.findByText('No matching tags here.')).toBeTruthy();
  });
});

describe('text search', () => {
  const found: TextPage = {
    matches: [{ id: testPhoto(1).id, name: 'receipt.png', snippet: 'RECEIPT NO 48213' }],
    total: 1,
    ocr: 4,
  };

  test.each([
    { page: found, shows: 'RECEIPT NO 48213' },
    { page: { matches: [], total: 0, ocr: 0 }, shows: 'No text indexed yet' },
    { page: { matches: [], total: 0, ocr: 3 }, shows: 'No matches found' },
  ])('shows $shows', async ({ page, shows }) => {
    const calls = start({ SearchText: page });
    open('Semantic Search');
    fireEvent.click(await screen.findByRole('tab', { name: 'Text in photos' }));
    fireEvent.change(await screen.findByRole('searchbox', { name: 'Find text in photos' }), {
      target: { value: ' receipt 48213 ' },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    expect((await screen.findAllByText((_, el) => el?.textContent === shows)).length).toBeGreaterThan(0);
    expect(calls.find((c) => c.name === 'SearchText')!.args).toEqual([
      ' receipt 48213 ',
      'ocr',
      { category: '', offset: 0, limit: 60 },
    ]);
  });

  test('a search error is shown and the intro names the missing OCR program', async () => {
    start({ SearchText: () => Promise.reject(new Error('enter a phrase of 1 to 24 words')) });
    open('Semantic Search');
    fireEvent.click(await screen.findByRole('tab', { name: 'Text in photos' }));
    expect(await screen.findByText(/install Tesseract with English data/)).toBeTruthy();
    fireEvent.change(screen.getByRole('searchbox', { name: 'Find text in photos' }), { target: { value: '?!' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    expect((await screen.findByRole('alert')).textContent).toBe('enter a phrase of 1 to 24 words');
  });
});

import { describe, expect, test } from 'vitest';

import type { ComparePhoto, DuplicateGroup, Photo } from '../../api';
import {
  DEFAULT_PRESET,
  GROUPS_PER_PAGE,
  detailPairs,
  differences,
  othersOf,
  fileSize,
  loadSensitivity,
  pageItems,
  saveSensitivity,
  scanSummary,
  splitGroups,
  withReview,
} from './duplicates';
import type { StorageLike } from '../../prefs';
import { testPhoto } from '../../testing/fixtures';

function memory(initial: Record<string, string> = {}): StorageLike & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v) };
}

const photo = (change: Partial<Photo> = {}): Photo =>
  testPhoto(0, {
    id: 'a',
    name: 'a.jpg',
    size: 2048,
    metadata: { width: 40, height: 30, captured: '2021-07-04T18:30:05' },
    ...change,
  });

const group = (key: string, review?: DuplicateGroup['review']): DuplicateGroup => ({
  photos: ['a', 'b'],
  span: 0,
  key,
  review,
});

describe('the remembered preset', () => {
  test.each([
    [null, DEFAULT_PRESET],
    ['0.08', 0.08],
    ['0.18', 0.18],
    ['0.1', DEFAULT_PRESET],
    ['', DEFAULT_PRESET],
    ['loose', DEFAULT_PRESET],
  ])('stored %s reads %s', (stored, want) => {
    const store = memory(stored === null ? {} : { 'ondalux-duplicate-sensitivity': stored });
    expect(loadSensitivity(store)).toBe(want);
  });

  test('a saved preset reads back', () => {
    const store = memory();
    saveSensitivity(0.18, store);
    expect(store.data).toEqual({ 'ondalux-duplicate-sensitivity': '0.18' });
    expect(loadSensitivity(store)).toBe(0.18);
  });
});

describe('groups', () => {
  test('reviewed groups are split from those to review, each keeping the scan order', () => {
    const groups = [
      group('1'),
      group('2', { action: 'dismiss' }),
      group('3'),
      group('4', { action: 'keep', keeper: 'b' }),
    ];
    const { toReview, reviewed } = splitGroups(groups);
    expect(toReview.map((g) => g.key)).toEqual(['1', '3']);
    expect(reviewed.map((g) => g.key)).toEqual(['2', '4']);
  });

  test.each([
    [0, 0, 0, 0],
    [40, 0, GROUPS_PER_PAGE, 0],
    [40, 2, 4, 2],
    [40, 9, 4, 2], // past the end: the last page
    [36, 2, GROUPS_PER_PAGE, 1],
    [5, -1, 5, 0],
  ])('%i groups, page %i: %i shown on page %i', (count, page, shown, at) => {
    const items = Array.from({ length: count }, (_, i) => i);
    const got = pageItems(items, page);
    expect(got.items.length).toBe(shown);
    expect(got.page).toBe(at);
    if (shown > 0) expect(got.items[0]).toBe(at * GROUPS_PER_PAGE);
  });

  test('a decision and its undo change only the group under its key', () => {
    const groups = [group('1'), group('2')];
    const kept = withReview(groups, '2', { action: 'keep', keeper: 'a' });
    expect(kept[1].review).toEqual({ action: 'keep', keeper: 'a' });
    expect(kept[0]).toBe(groups[0]);
    const undone = withReview(kept, '2', undefined);
    expect('review' in undone[1]).toBe(false);
  });

  test.each([
    [['a', 'b'], [['a', 'b']]],
    [
      ['a', 'b', 'c'],
      [
        ['a', 'b'],
        ['c', 'a'],
      ],
    ],
    [
      ['a', 'b', 'c', 'd'],
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
    ],
  ])('the facts of %j come from %j', (ids, pairs) => {
    expect(detailPairs(ids)).toEqual(pairs);
  });

  test.each([
    [0, 'Scan completed. 0 duplicate groups found.'],
    [1, 'Scan completed. 1 duplicate group found.'],
    [12, 'Scan completed. 12 duplicate groups found.'],
  ])('%i groups: %s', (n, text) => expect(scanSummary(n)).toBe(text));
});

describe('comparing', () => {
  test.each([
    [0, '0 bytes'],
    [1, '1 byte'],
    [1023, '1023 bytes'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [1024 * 1024, '1.0 MiB'],
    [5.25 * 1024 * 1024, '5.3 MiB'],
  ])('%i bytes read %s', (bytes, text) => expect(fileSize(bytes)).toBe(text));

  test('only the facts that differ are listed, left and right', () => {
    const left: ComparePhoto = { photo: photo(), folder: '/pics' };
    expect(differences(left, { photo: photo({ id: 'b' }), folder: '/pics' })).toEqual([]);
    const right: ComparePhoto = {
      photo: photo({ id: 'b', name: 'b.jpg', size: 4096, metadata: { width: 80, height: 60, camera: 'X100' } }),
      folder: '/pics/copies',
    };
    expect(differences(left, right)).toEqual([
      { label: 'Size', left: '2.0 KiB', right: '4.0 KiB' },
      { label: 'Dimensions', left: '40 × 30', right: '80 × 60' },
      { label: 'Captured', left: '2021-07-04 18:30:05', right: '–' },
      { label: 'Folder', left: '/pics', right: '/pics/copies' },
      { label: 'Name', left: 'a.jpg', right: 'b.jpg' },
      { label: 'Camera', left: '–', right: 'X100' },
    ]);
  });
});

describe('the photos a keeper leaves', () => {
  const photos = ['p1', 'p2', 'p3'];
  test.each([
    { name: 'the middle one kept', review: { action: 'keep' as const, keeper: 'p2' }, others: ['p1', 'p3'] },
    { name: 'the first one kept', review: { action: 'keep' as const, keeper: 'p1' }, others: ['p2', 'p3'] },
    { name: 'a dismissed group', review: { action: 'dismiss' as const }, others: [] },
    { name: 'a group not reviewed', review: undefined, others: [] },
  ])('$name', ({ review, others }) => {
    expect(othersOf({ photos, span: 0, key: 'k', review })).toEqual(others);
  });
});

import { describe, expect, test } from 'vitest';

import type { Photo } from '../../api';
import { UNDATED_LABEL, monthHeadings, monthLabel, monthOf } from './timeline';
import { testPhoto } from '../../testing/fixtures';

const photo = (name: string, captured?: unknown): Photo =>
  testPhoto(0, {
    id: name,
    name,
    processed: 0,
    metadata: captured === undefined ? {} : { captured: captured as string },
  });

describe('month headings of a date-sorted page', () => {
  test.each([
    [
      'a month per run of photos, the first photo always headed',
      [
        photo('a', '2021-07-04T18:30:05'),
        photo('b', '2021-07-01T00:00:00'),
        photo('c', '2021-06-30T23:59:59'),
        photo('d', '2020-06-15T12:00:00'),
      ],
      [
        [0, 'July 2021'],
        [2, 'June 2021'],
        [3, 'June 2020'],
      ],
    ],
    [
      'the undated photos under one label after the dated ones',
      [photo('a', '2019-01-01T00:00:00'), photo('b'), photo('c', 'not a date'), photo('d', 5)],
      [
        [0, 'January 2019'],
        [1, UNDATED_LABEL],
      ],
    ],
    ['a page of undated photos only', [photo('a'), photo('b')], [[0, UNDATED_LABEL]]],
    ['an empty page', [], []],
  ])('%s', (_, photos, want) => {
    expect([...monthHeadings(photos, 'en-US')]).toEqual(want);
  });

  test('the label follows the locale and keeps years below 100 as written', () => {
    expect(monthLabel('2021-07', 'de-DE')).toBe('Juli 2021');
    expect(monthLabel('0031-03', 'en-US')).toBe('March 31');
  });

  test('only the metadata date counts, never the time the file was read', () => {
    expect(monthOf({ ...photo('a'), processed: 1_600_000_000_000 })).toBe('');
    expect(monthOf(photo('b', '1999-12-31T23:59:59'))).toBe('1999-12');
  });
});

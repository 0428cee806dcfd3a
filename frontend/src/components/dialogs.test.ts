import { describe, expect, test } from 'vitest';

import { listed } from './DialogHost';

const entry = (name: string, dir = false) => ({ name, dir });

describe('the in-page dialog listing', () => {
  // The listing arrives in byte order, which puts a home folder's dot-files first.
  test.each([
    {
      name: 'dot-files go last, in their order',
      entries: [entry('.cache', true), entry('.bashrc'), entry('Pictures', true), entry('a.jpg'), entry('notes.txt')],
      filter: undefined,
      shown: ['Pictures', 'a.jpg', 'notes.txt', '.cache', '.bashrc'],
    },
    {
      name: 'a filter keeps folders and matching files only',
      entries: [
        entry('.hidden.jpg'),
        entry('.git', true),
        entry('B.JPG'),
        entry('c.png'),
        entry('d.txt'),
        entry('sub', true),
      ],
      filter: { name: 'Images', patterns: ['*.jpg', '*.png'] },
      shown: ['B.JPG', 'c.png', 'sub', '.hidden.jpg', '.git'],
    },
    { name: 'nothing to list', entries: [], filter: undefined, shown: [] },
  ])('$name', ({ entries, filter, shown }) => {
    expect(listed(entries, filter).map((e) => e.name)).toEqual(shown);
  });
});

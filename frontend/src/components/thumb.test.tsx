// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';

import type { Photo } from '../api';
import { PhotoGrid } from './PhotoGrid';
import { testPhoto } from '../testing/fixtures';

const photo = (id: string, status: string, problem?: string): Photo =>
  testPhoto(0, {
    id,
    name: `${id}.jpg`,
    status,
    present: status !== 'unavailable',
    ...(problem ? { problem } : {}),
  });

afterEach(cleanup);

describe('grid tiles', () => {
  test.each([
    ['a readable photo loads its thumbnail', photo('ok', 'ready'), '/media/thumb/ok', null],
    [
      'an unreadable photo requests nothing and explains why',
      photo('bad', 'unreadable', 'not a JPEG file'),
      null,
      'not a JPEG file',
    ],
    [
      'a placeholder without its file requests nothing',
      photo('gone', 'unavailable'),
      null,
      'The original file is not available.',
    ],
  ])('%s', (_name, p, src, hover) => {
    render(
      <PhotoGrid
        photos={[p]}
        gallery={{ thumb: 148, captions: true, distance: false }}
        label="Photos"
        onOpen={() => undefined}
      />,
    );
    const tile = screen.getByRole('button', { name: `Open ${p.name}` });
    expect(tile.querySelector('img')?.getAttribute('src') ?? null).toBe(src);
    const placeholder = tile.querySelector('.thumb-placeholder');
    expect(placeholder?.getAttribute('title') ?? null).toBe(hover);
    expect(placeholder?.textContent ?? null).toBe(hover === null ? null : "Can't read this file");
  });
});

test('a tile that goes away stops loading its thumbnail', () => {
  const view = render(
    <PhotoGrid
      photos={[photo('ok', 'ready')]}
      gallery={{ thumb: 148, captions: true, distance: false }}
      label="Photos"
      onOpen={() => undefined}
    />,
  );
  const img = view.container.querySelector('img');
  expect(img?.getAttribute('src')).toBe('/media/thumb/ok');
  view.rerender(
    <PhotoGrid
      photos={[]}
      gallery={{ thumb: 148, captions: true, distance: false }}
      label="Photos"
      onOpen={() => undefined}
    />,
  );
  expect(img?.isConnected).toBe(false);
  expect(img?.hasAttribute('src')).toBe(false);
});

import { describe, expect, test } from 'vitest';

import {
  defaultGallery,
  dismissModelSetup,
  loadGallery,
  modelSetupDismissed,
  saveGallery,
  type StorageLike,
} from './prefs';

function memory(entries: Record<string, string> = {}): StorageLike & { map: Map<string, string> } {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
  };
}

describe('gallery preferences', () => {
  test.each([
    ['absent', undefined, defaultGallery],
    ['not JSON', '{thumb', defaultGallery],
    ['a number instead of an object', '7', defaultGallery],
    [
      'thumb too large',
      '{"thumb":300,"captions":false,"distance":true}',
      { thumb: 148, captions: false, distance: true },
    ],
    ['thumb too small', '{"thumb":91}', defaultGallery],
    ['thumb as text', '{"thumb":"120"}', defaultGallery],
    [
      'bounds are inclusive',
      '{"thumb":240,"captions":true,"distance":false}',
      { thumb: 240, captions: true, distance: false },
    ],
    ['lower bound', '{"thumb":92}', { ...defaultGallery, thumb: 92 }],
    ['flags of the wrong type', '{"thumb":120,"captions":"no","distance":1}', { ...defaultGallery, thumb: 120 }],
  ])('%s', (_name, stored, expected) => {
    const store = memory(stored === undefined ? {} : { 'ondalux-gallery': stored });
    expect(loadGallery(store)).toEqual(expected);
  });

  test('a saved choice reads back', () => {
    const store = memory();
    saveGallery({ thumb: 200, captions: false, distance: true }, store);
    expect(store.map.has('ondalux-gallery')).toBe(true);
    expect(loadGallery(store)).toEqual({ thumb: 200, captions: false, distance: true });
  });

  test('a storage that throws gives the defaults', () => {
    const broken: StorageLike = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(loadGallery(broken)).toEqual(defaultGallery);
    expect(() => saveGallery(defaultGallery, broken)).not.toThrow();
  });
});

describe('model set-up banner', () => {
  test.each([
    [undefined, false],
    ['dismissed', true],
    ['yes', false],
  ])('stored %s reads %s', (stored, dismissed) => {
    expect(modelSetupDismissed(memory(stored === undefined ? {} : { 'ondalux-model-setup': stored }))).toBe(dismissed);
  });

  test('dismissing stores "dismissed"', () => {
    const store = memory();
    dismissModelSetup(store);
    expect(store.map.get('ondalux-model-setup')).toBe('dismissed');
  });
});

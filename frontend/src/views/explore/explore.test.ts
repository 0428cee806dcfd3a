import { describe, expect, test } from 'vitest';

import type { MapPhoto, PhotoMap, Terrain } from '../../api';
import { axisValue, cellAt, isEmpty, mapCaption, shiftedLongitudes, terrainCaption } from './explore';

const photo = (lon: number): MapPhoto => ({ id: '', name: '', category: '', camera: '', date: '', lat: 0, lon });

describe('explore', () => {
  test('longitudes move by whole turns next to the first photo', () => {
    expect(shiftedLongitudes([photo(179), photo(-179), photo(0), photo(-1)])).toEqual([179, 181, 0, -1]);
    expect(shiftedLongitudes([photo(-170), photo(175)])).toEqual([-170, -185]);
    expect(shiftedLongitudes([])).toEqual([]);
  });

  test('captions and empty results', () => {
    const t = { samples: 1234, width: 60, height: 45, peak: 17 } as Terrain;
    expect(terrainCaption(t)).toBe('1,234 paired values · 60 × 45 bins · peak 17');
    const m = { total: 10, geolocated: 4, photos: [photo(1), photo(2)], hotspots: [{ lat: 0, lon: 0, radius: 50, count: 2 }], cameras: [] } as PhotoMap;
    expect(mapCaption(m)).toBe('2 visible · 4 of 10 photos have location data · 1 hot spot');
    expect(isEmpty('terrain', { ...t, peak: 0 })).toBe(true);
    expect(isEmpty('map', { ...m, photos: [] })).toBe(true);
    expect(isEmpty('cluster', { points: [], edges: [] })).toBe(true);
  });

  test('axis labels and the cell under the pointer', () => {
    expect(axisValue('exposure', [-8, 0], 0, null)).toBe('1/256 s');
    expect(axisValue('hour', [0, 24], 14.5 / 24, null)).toBe('14:30');
    expect(axisValue('date', [19723, 19724], 0, null)).toBe('2024-01-01');
    expect(axisValue('camera', [0, 1], 1, ['A', 'B'])).toBe('B');
    const t = { width: 4, height: 2, bins: [0, 1, 2, 3, 4, 5, 6, 7] } as Terrain;
    expect(cellAt(t, 0.99, 0.99)).toEqual({ column: 3, row: 1, count: 7 });
    expect(cellAt(t, 1.5, -1)).toEqual({ column: 3, row: 0, count: 3 });
  });
});

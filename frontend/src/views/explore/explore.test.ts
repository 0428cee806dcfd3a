import { describe, expect, test } from 'vitest';

import { feature } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';

import type { MapPhoto, PhotoMap, Terrain } from '../../api';
import {
  axisValue,
  cellAt,
  flatOutline,
  flatRing,
  isEmpty,
  mapCaption,
  shiftedLongitudes,
  spreadPins,
  terrainCaption,
} from './explore';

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
    const m = {
      total: 10,
      geolocated: 4,
      photos: [photo(1), photo(2)],
      hotspots: [{ lat: 0, lon: 0, radius: 50, count: 2 }],
      cameras: [],
    } as PhotoMap;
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

describe('the map outline on a flat map', () => {
  // Edges longer than half a turn, except along a pole, where the map's edge is.
  const jumps = (ring: number[][]) =>
    ring.slice(1).filter((p, i) => Math.abs(p[0] - ring[i][0]) > 180 && !(Math.abs(p[1]) === 90 && p[1] === ring[i][1]))
      .length;

  test.each([
    {
      name: 'an island across the antimeridian',
      ring: [
        [179, -16],
        [-179, -16],
        [-179, -17],
        [179, -17],
        [179, -16],
      ],
      unwrapped: [
        [179, -16],
        [181, -16],
        [181, -17],
        [179, -17],
        [179, -16],
      ],
    },
    {
      name: 'a ring that stays on one side',
      ring: [
        [10, 0],
        [20, 0],
        [20, 10],
        [10, 0],
      ],
      unwrapped: [
        [10, 0],
        [20, 0],
        [20, 10],
        [10, 0],
      ],
    },
    {
      name: 'a coast that leaves and comes back',
      ring: [
        [170, 65],
        [-175, 66],
        [-170, 70],
        [175, 70],
        [170, 65],
      ],
      unwrapped: [
        [170, 65],
        [185, 66],
        [190, 70],
        [175, 70],
        [170, 65],
      ],
    },
  ])('$name keeps its edges short', ({ ring, unwrapped }) => {
    expect(flatRing(ring)).toEqual(unwrapped);
    expect(jumps(flatRing(ring))).toBe(0);
  });

  test('a ring round the pole closes along the pole', () => {
    const antarctic = [
      [-180, -84],
      [-90, -78],
      [0, -70],
      [90, -67],
      [178, -84],
      [-180, -84],
    ];
    const flat = flatRing(antarctic);
    expect(jumps(flat)).toBe(0);
    expect(flat.slice(-4)).toEqual([
      [180, -84],
      [180, -90],
      [-180, -90],
      [-180, -84],
    ]);
  });

  test('the bundled outline has no edge across the map', async () => {
    const land = (await import('world-atlas/land-110m.json')).default as unknown as Topology;
    const polygons = flatOutline(feature(land, land.objects.land as GeometryCollection) as never);
    expect(polygons.length).toBeGreaterThan(100);
    for (const polygon of polygons) for (const ring of polygon) expect(jumps(ring)).toBe(0);
  });
});

describe('pins that would cover each other', () => {
  test.each([
    {
      name: 'apart',
      points: [
        { x: 0, y: 0 },
        { x: 100, y: 0 },
      ],
      moved: [false, false],
    },
    {
      name: 'one place',
      points: [
        { x: 50, y: 50 },
        { x: 50, y: 50 },
        { x: 51, y: 50 },
      ],
      moved: [true, true, true],
    },
    {
      name: 'a pair and a loner',
      points: [
        { x: 0, y: 0 },
        { x: 10, y: 5 },
        { x: 300, y: 300 },
      ],
      moved: [true, true, false],
    },
  ])('$name', ({ points, moved }) => {
    const offsets = spreadPins(points, 29);
    expect(offsets.map((o) => o.x !== 0 || o.y !== 0)).toEqual(moved);
    const at = points.map((p, i) => ({ x: p.x + offsets[i].x, y: p.y + offsets[i].y }));
    for (let i = 0; i < at.length; i++)
      for (let j = i + 1; j < at.length; j++)
        expect(Math.hypot(at[i].x - at[j].x, at[i].y - at[j].y)).toBeGreaterThanOrEqual(29);
    // The same input gives the same places.
    expect(spreadPins(points, 29)).toEqual(offsets);
  });

  test('twenty pins on one spot all stand apart', () => {
    const points = Array.from({ length: 20 }, () => ({ x: 200, y: 200 }));
    const offsets = spreadPins(points, 29);
    const at = offsets.map((o) => ({ x: 200 + o.x, y: 200 + o.y }));
    for (let i = 0; i < at.length; i++)
      for (let j = i + 1; j < at.length; j++)
        expect(Math.hypot(at[i].x - at[j].x, at[i].y - at[j].y)).toBeGreaterThanOrEqual(29);
  });
});

import { describe, expect, test } from 'vitest';

import { clusterAt, clusterPins, membersOf, seatPins, splitZoom, worldPlace, worldPoint } from './mapClusters';

const PIN = 32;

function at(places: [number, number][]) {
  const points = places.map(([lat, lon]) => worldPoint(lat, lon));
  return { xs: points.map((p) => p.x), ys: points.map((p) => p.y) };
}

// A reproducible scatter of N photos within SPREAD degrees of (LAT, LON).
function scatter(n: number, lat: number, lon: number, spread: number): [number, number][] {
  let seed = 7;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  return Array.from({ length: n }, () => [lat + (next() - 0.5) * spread, lon + (next() - 0.5) * spread]);
}

describe('pin clusters', () => {
  test.each([
    { name: 'no photos', places: [], zoom: 4, counts: [] },
    { name: 'one photo', places: [[38.72, -9.14]], zoom: 16, counts: [1] },
    {
      name: 'two photos of one place, zoomed out',
      places: [
        [1, 2],
        [1, 2],
      ],
      zoom: 1,
      counts: [2],
    },
    {
      name: 'two photos of one place, at the deepest zoom',
      places: [
        [1, 2],
        [1, 2],
      ],
      zoom: 16,
      counts: [2],
    },
    // 0.0009° of longitude on the equator is about 100 m: under a pixel at zoom 10, 42 at 16.
    {
      name: '100 m apart at zoom 10',
      places: [
        [0, 0],
        [0, 0.0009],
      ],
      zoom: 10,
      counts: [2],
    },
    {
      name: '100 m apart at zoom 16',
      places: [
        [0, 0],
        [0, 0.0009],
      ],
      zoom: 16,
      counts: [1, 1],
    },
    {
      name: 'two cities and a third photo in the first',
      places: [
        [38.72, -9.14],
        [35.68, 139.65],
        [38.7201, -9.1401],
      ],
      zoom: 2,
      counts: [2, 1],
    },
    // Moved by a turn, a photo beyond the antimeridian still joins its neighbour.
    {
      name: 'both sides of the antimeridian',
      places: [
        [-17, 179.999],
        [-17, 180.001],
      ],
      zoom: 8,
      counts: [2],
    },
  ] as { name: string; places: [number, number][]; zoom: number; counts: number[] }[])(
    '$name',
    ({ places, zoom, counts }) => {
      const { xs, ys } = at(places);
      const clustering = clusterPins(xs, ys, zoom, PIN);
      expect(Array.from(clustering.count.subarray(0, clustering.size))).toEqual(counts);
      // Every photo belongs to the cluster that counts it.
      counts.forEach((count, k) => expect(membersOf(clustering, k).length).toBe(count));
    },
  );

  test.each([
    // World pixels at zoom 0, where a cell is one pin (32 px) wide.
    { name: 'a grid line between two pins that overlap', xs: [31.9, 32.1], counts: [2] },
    { name: 'neighbouring cells whose pins stand apart', xs: [1, 41], counts: [1, 1] },
    // The first cell takes its neighbour; the one after is no neighbour of the first.
    { name: 'a chain of cells', xs: [16, 46, 76], counts: [2, 1] },
    { name: 'two cells apart', xs: [10, 70], counts: [1, 1] },
  ])('$name', ({ xs, counts }) => {
    const { count, size } = clusterPins(
      xs,
      xs.map(() => 100),
      0,
      PIN,
    );
    expect(Array.from(count.subarray(0, size))).toEqual(counts);
  });

  test('a cluster stands at the mean of its members, shows its first and knows its extent', () => {
    const xs = [40, 10, 12, 11];
    const ys = [200, 5, 7, 6];
    const clustering = clusterPins(xs, ys, 0, PIN);
    expect(clustering.size).toBe(2);
    const [far, near] = [clusterAt(clustering, 0), clusterAt(clustering, 1)];
    expect(far).toMatchObject({ count: 1, first: 0, x: 40, y: 200 });
    expect(near).toMatchObject({ count: 3, first: 1, x: 11, y: 6, minX: 10, maxX: 12, minY: 5, maxY: 7 });
    expect(membersOf(clustering, 1)).toEqual([1, 2, 3]);
  });

  test('zooming in splits clusters and never joins them; no cluster reaches past three pins', () => {
    const places = [...scatter(3000, 48.85, 2.35, 0.2), ...scatter(500, 48.9, 2.3, 0.002)];
    const { xs, ys } = at(places);
    let before = 0;
    for (let zoom = 1; zoom <= 16; zoom++) {
      const clustering = clusterPins(xs, ys, zoom, PIN);
      const clusters = Array.from({ length: clustering.size }, (_, k) => clusterAt(clustering, k));
      expect(clusters.reduce((n, c) => n + c.count, 0)).toBe(places.length);
      expect(clusters.length).toBeGreaterThanOrEqual(before);
      for (const c of clusters) {
        expect((c.maxX - c.minX) * 2 ** zoom).toBeLessThanOrEqual(3 * PIN);
        expect((c.maxY - c.minY) * 2 ** zoom).toBeLessThanOrEqual(3 * PIN);
      }
      before = clusters.length;
    }
    expect(before).toBeGreaterThan(1000);
  });

  test.each([
    [0, 0],
    [38.7223, -9.1393],
    [-33.8688, 151.2093],
    [60, 190],
  ])('world pixels of %d, %d lead back to the place', (lat, lon) => {
    const p = worldPoint(lat, lon);
    const back = worldPlace(p.x, p.y);
    expect(back.lat).toBeCloseTo(lat, 9);
    expect(back.lon).toBeCloseTo(lon, 9);
  });

  test('world pixels as the map projects them', () => {
    expect(worldPoint(0, 0)).toEqual({ x: 128, y: 128 });
    expect(worldPoint(0, 180).x).toBe(256);
    // Beyond the projection's edge a latitude stays on the map's edge.
    expect(worldPoint(89, 0).y).toBeCloseTo(0, 6);
    expect(worldPoint(-89, 0).y).toBeCloseTo(256, 6);
  });

  test.each([
    // Extent in world pixels at zoom 0; 32-pixel pins.
    { extent: 1, zoom: 2, split: 5 },
    { extent: 32, zoom: 0, split: 1 },
    { extent: 0.001, zoom: 10, split: 15 },
    { extent: 0.0001, zoom: 10, split: null },
    { extent: 0, zoom: 1, split: null },
  ])('a cluster $extent px wide at zoom $zoom parts at $split', ({ extent, zoom, split }) => {
    expect(splitZoom(extent, extent / 2, zoom, 16, PIN)).toBe(split);
  });

  test.each([
    { name: 'one photo', groups: [{ x: 0, y: 0, count: 1 }], taken: [] },
    { name: 'two', groups: [{ x: 0, y: 0, count: 2 }], taken: [] },
    { name: 'four hundred', groups: [{ x: 0, y: 0, count: 400 }], taken: [] },
    // Pairs of photos 29 px apart along a street, each pair opened: no pin covers another.
    {
      name: 'neighbouring groups',
      groups: [0, 1, 2].map((i) => ({ x: 0, y: 58 * i, count: 2 })),
      taken: [],
    },
    {
      name: 'beside other pins',
      groups: [{ x: 0, y: 0, count: 6 }],
      taken: [
        { x: 10, y: 0 },
        { x: 0, y: -40 },
      ],
    },
  ])('$name: seated pins cover neither each other nor the pins there', ({ groups, taken }) => {
    const seats = seatPins(groups, taken, PIN);
    seats.forEach((s, g) => expect(s).toHaveLength(groups[g].count));
    const all = [...taken, ...seats.flat()];
    for (let i = 0; i < all.length; i++)
      for (let j = i + 1; j < all.length; j++)
        expect(Math.hypot(all[i].x - all[j].x, all[i].y - all[j].y)).toBeGreaterThanOrEqual(PIN);
    // They stay near their place: a disc about as large as the pins' own area.
    for (const [g, s] of seats.entries()) {
      const reach = Math.max(...s.map((p) => Math.hypot(p.x - groups[g].x, p.y - groups[g].y)));
      expect(reach).toBeLessThanOrEqual((PIN + 4) * Math.sqrt(groups[g].count + 12));
    }
  });
});

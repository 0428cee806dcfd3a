import { describe, expect, test } from 'vitest';

import { basemap } from './basemap';

// Whether some border line passes within TOLERANCE degrees of (LAT, LON).
const borderNear = (lat: number, lon: number, tolerance = 0.5) =>
  basemap.borders.coordinates.some((line) =>
    line.some(([x, y]) => Math.abs(y - lat) < tolerance && Math.abs(x - lon) < tolerance),
  );

describe('the base map', () => {
  test.each([
    { name: 'France and Spain in the Pyrenees', lat: 42.7, lon: 0.7, border: true },
    { name: 'the United States and Canada on the 49th parallel', lat: 49, lon: -110, border: true },
    { name: 'Germany and Poland on the Oder', lat: 52.5, lon: 14.6, border: true },
    { name: 'the middle of the Atlantic', lat: 30, lon: -40, border: false },
    { name: 'inside Australia, which borders no one', lat: -25, lon: 134, border: false },
  ])('$name: a border is drawn there: $border', ({ lat, lon, border }) => {
    expect(borderNear(lat, lon)).toBe(border);
  });

  test('no border or coastline edge runs across the whole map', () => {
    const lines = [...basemap.borders.coordinates, ...basemap.land.coordinates.flat()];
    for (const line of lines)
      for (let i = 1; i < line.length; i++) {
        const along = Math.abs(line[i][0] - line[i - 1][0]);
        // Antarctica closes along the pole, where the map's edge is.
        if (Math.abs(line[i][1]) !== 90) expect(along).toBeLessThan(180);
      }
    expect(basemap.borders.coordinates.length).toBeGreaterThan(100);
  });
});

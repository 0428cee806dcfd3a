// The photo map's clustering at 250,000 photos: one zoom level worked out, every level from 1
// to 16 as a user zooming through them would ask for, and the pass that picks the clusters in
// view. 2,500 towns of 90 photos each within about 2 km, and 25,000 photos spread over the
// world, in a reproducible order.
//
//   cd frontend && npx vitest bench --run bench/map-clusters.bench.ts
import { bench, describe } from 'vitest';

import { clusterPins, worldPoint } from '../src/views/explore/mapClusters';

const COUNT = 250_000;
const CELL = 32;

let seed = 11;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const towns = Array.from({ length: 2500 }, () => [random() * 120 - 55, random() * 360 - 180]);
const xs = new Float64Array(COUNT);
const ys = new Float64Array(COUNT);
for (let i = 0; i < COUNT; i++) {
  const [lat, lon] =
    i < 225_000
      ? [towns[i % 2500][0] + (random() - 0.5) * 0.04, towns[i % 2500][1] + (random() - 0.5) * 0.04]
      : [random() * 140 - 60, random() * 360 - 180];
  const p = worldPoint(lat, lon);
  xs[i] = p.x;
  ys[i] = p.y;
}

describe(`${COUNT.toLocaleString('en')} photos`, () => {
  for (const zoom of [2, 8, 12, 16]) bench(`clusters at zoom ${zoom}`, () => void clusterPins(xs, ys, zoom, CELL));
  bench('every zoom from 1 to 16', () => {
    for (let zoom = 1; zoom <= 16; zoom++) clusterPins(xs, ys, zoom, CELL);
  });
  const deepest = clusterPins(xs, ys, 16, CELL);
  bench('clusters in a 1280 × 800 view at zoom 16', () => {
    const scale = 2 ** 16;
    const [cx, cy] = [xs[0] * scale, ys[0] * scale];
    let shown = 0;
    for (let k = 0; k < deepest.size; k++) {
      const x = deepest.x[k] * scale - cx;
      const y = deepest.y[k] * scale - cy;
      if (x > -1280 && x < 1280 && y > -800 && y < 800) shown++;
    }
    return void shown;
  });
});

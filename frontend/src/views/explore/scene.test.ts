import * as THREE from 'three';
import { describe, expect, test } from 'vitest';

import { pickPoint } from './pointPick';
import { groupColours } from './SceneCanvas';
import { colourBytes } from './scenePoints';
import { movingSample } from './sceneSample';
import { atlasCell, atlasLayout } from './thumbnailAtlas';

describe('cluster scene', () => {
  test('a picked point is the one three.js would hit first, or none', () => {
    let seed = 3;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    // Clumps of points (ties and near ties along the ray) and a camera both outside and inside them.
    const positions = new Float32Array(3 * 5000);
    for (let i = 0; i < positions.length; i++) positions[i] = Math.round((random() - 0.5) * 120) / 10;
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    const points = new THREE.Points(geometry);
    const raycaster = new THREE.Raycaster();
    raycaster.params.Points = { threshold: 0.2 };
    let hits = 0;
    for (let k = 0; k < 400; k++) {
      const origin = new THREE.Vector3((random() - 0.5) * 40, (random() - 0.5) * 40, (random() - 0.5) * 40);
      if (k % 4 === 0) origin.multiplyScalar(0.1);
      const target = new THREE.Vector3((random() - 0.5) * 8, (random() - 0.5) * 8, (random() - 0.5) * 8);
      raycaster.set(origin, target.sub(origin).normalize());
      raycaster.near = k % 5 === 0 ? 10 : 0;
      raycaster.far = k % 7 === 0 ? 25 : Infinity;
      const found = raycaster.intersectObject(points, false);
      const want = found.length ? (found[0].index ?? -1) : -1;
      expect(pickPoint(positions, raycaster.ray, 0.2, raycaster.near, raycaster.far)).toBe(want);
      if (want >= 0) hits++;
    }
    // Both answers were tried often.
    expect(hits).toBeGreaterThan(100);
    expect(hits).toBeLessThan(400);
  });

  test('every thumbnail has a cell of its own in the atlas', () => {
    for (const count of [1, 2, 5, 399, 400, 401]) {
      const layout = atlasLayout(count);
      expect(layout.columns * layout.rows).toBeGreaterThanOrEqual(count);
      expect(layout.columns * (layout.rows - 1)).toBeLessThan(count);
      const cells = new Set<string>();
      for (let i = 0; i < count; i++) {
        const [column, row] = atlasCell(i, layout);
        expect(column).toBeGreaterThanOrEqual(0);
        expect(column).toBeLessThan(layout.columns);
        expect(row).toBeGreaterThanOrEqual(0);
        expect(row).toBeLessThan(layout.rows);
        cells.add(`${column},${row}`);
      }
      expect(cells.size).toBe(count);
    }
    // The first thumbnail sits at the canvas's top left, which the flipped texture holds last.
    expect(atlasCell(0, { columns: 20, rows: 20 })).toEqual([0, 19]);
    expect(atlasCell(21, { columns: 20, rows: 20 })).toEqual([1, 18]);
  });

  test('the sample drawn while moving is spread over the points and over any pattern in their order', () => {
    for (const [count, budget] of [
      [0, 10],
      [7, 10],
      [10, 10],
      [20000, 10000],
      [100000, 10000],
      [99991, 7000],
      [123456, 10000],
    ]) {
      const sample = movingSample(count, budget);
      expect(sample.length).toBe(Math.min(count, budget));
      // Ascending (so distinct) and within the points.
      expect(sample.every((v, i) => v < count && (i === 0 || v > sample[i - 1]))).toBe(true);
      if (count <= budget) continue;
      // Each tenth of the index range, and each place in a repeating pattern of the order (the
      // points of twelve groups dealt out in turn), gets its share of the sample to within 10 %.
      const shares: [string, number, (v: number) => number][] = [
        ['tenth', 10, (v) => Math.floor((v * 10) / count)],
        ...[2, 3, 4, 10, 12].map((period): [string, number, (v: number) => number] => [
          `every ${period}`,
          period,
          (v) => v % period,
        ]),
      ];
      for (const [what, parts, part] of shares) {
        const counts = new Array<number>(parts).fill(0);
        for (const v of sample) counts[part(v)]++;
        for (const c of counts)
          expect(Math.abs(c - sample.length / parts), `${count}, ${what}`).toBeLessThan(sample.length / parts / 10);
      }
    }
  });

  test('points are sent in the palette colours byte for byte, not in linear light', () => {
    const points = ['a', '', 'b', 'a'].map((group) => ({
      id: '',
      label: '',
      group,
      xyz: [0, 0, 0] as [number, number, number],
      weight: 1,
    }));
    const colours = groupColours(points);
    const bytes = colourBytes(points.map((p) => colours.get(p.group)!));
    // Palette colours, and the grey of photos without a category.
    expect(Array.from(bytes)).toEqual([0x5b, 0x9c, 0xff, 0xa4, 0xa5, 0xad, 0xe8, 0xb0, 0x4b, 0x5b, 0x9c, 0xff]);
  });
});

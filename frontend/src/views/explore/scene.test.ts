import * as THREE from 'three';
import { describe, expect, test } from 'vitest';

import { pickPoint } from './pointPick';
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
});

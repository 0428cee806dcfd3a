// The EXIF terrain: the smoothed counts as a height field over the two chosen camera values,
// with optional wireframe and contour lines, labelled axes and the cell under the pointer.

import { useEffect, useRef, useState } from 'react';
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

import type { Terrain } from '../../api';
import { formatCount } from '../../format';
import { axisLabel, axisValue, cellAt } from './explore';
import { viewport } from './viewport';

const SIZE = 10; // the field's side in scene units
const RELIEF = 3; // the height of the peak

/** Segments of the contour lines at LEVEL over the W × H heights (marching squares). */
export function contourSegments(t: Terrain, level: number): number[] {
  const out: number[] = [];
  const h = (r: number, c: number) => t.heights[r * t.width + c];
  const x = (c: number) => (c / (t.width - 1) - 0.5) * SIZE;
  const z = (r: number) => (r / (t.height - 1) - 0.5) * SIZE;
  const y = level * RELIEF + 0.01;
  for (let r = 0; r + 1 < t.height; r++) {
    for (let c = 0; c + 1 < t.width; c++) {
      const corners: [number, number, number][] = [
        [x(c), z(r), h(r, c)],
        [x(c + 1), z(r), h(r, c + 1)],
        [x(c + 1), z(r + 1), h(r + 1, c + 1)],
        [x(c), z(r + 1), h(r + 1, c)],
      ];
      const crossings: [number, number][] = [];
      for (let i = 0; i < 4; i++) {
        const [ax, az, av] = corners[i];
        const [bx, bz, bv] = corners[(i + 1) % 4];
        if (av < level !== bv < level) {
          const f = (level - av) / (bv - av);
          crossings.push([ax + (bx - ax) * f, az + (bz - az) * f]);
        }
      }
      for (let i = 0; i + 1 < crossings.length; i += 2) {
        out.push(crossings[i][0], y, crossings[i][1], crossings[i + 1][0], y, crossings[i + 1][1]);
      }
    }
  }
  return out;
}

interface Props {
  terrain: Terrain;
  x: string;
  z: string;
  wireframe: boolean;
  contours: boolean;
}

export function TerrainCanvas({ terrain, x, z, wireframe, contours }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const [hover, setHover] = useState<string | null>(null);

  useEffect(() => {
    const el = host.current!;
    const world = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(45, 1, 0.1, 100);
    camera.position.set(0, 9, 12);
    const view = viewport(el, 'EXIF histogram terrain', world, camera);
    const renderer = view.renderer;
    const controls = new OrbitControls(camera, renderer.domElement);
    controls.minDistance = 4;
    controls.maxDistance = 40;

    const { width: W, height: H } = terrain;
    const geometry = new THREE.PlaneGeometry(SIZE, SIZE, W - 1, H - 1);
    geometry.rotateX(-Math.PI / 2);
    const position = geometry.getAttribute('position') as THREE.BufferAttribute;
    const colours = new Float32Array(position.count * 3);
    const low = new THREE.Color('#222328');
    const high = new THREE.Color('#5b9cff');
    const top = new THREE.Color('#e8e8ea');
    const c = new THREE.Color();
    for (let r = 0; r < H; r++) {
      for (let col = 0; col < W; col++) {
        const i = r * W + col;
        const v = terrain.heights[i];
        position.setY(i, v * RELIEF);
        if (v < 0.6) c.lerpColors(low, high, v / 0.6);
        else c.lerpColors(high, top, (v - 0.6) / 0.4);
        colours.set([c.r, c.g, c.b], i * 3);
      }
    }
    geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3));
    geometry.computeVertexNormals();
    const material = new THREE.MeshBasicMaterial({ vertexColors: true, wireframe, side: THREE.DoubleSide });
    const mesh = new THREE.Mesh(geometry, material);
    world.add(mesh);

    const extras: { dispose(): void }[] = [geometry, material];
    if (contours) {
      const segments: number[] = [];
      for (const level of [0.2, 0.4, 0.6, 0.8]) segments.push(...contourSegments(terrain, level));
      if (segments.length) {
        const g = new THREE.BufferGeometry();
        g.setAttribute('position', new THREE.Float32BufferAttribute(segments, 3));
        const m = new THREE.LineBasicMaterial({ color: '#e8e8ea', transparent: true, opacity: 0.55 });
        world.add(new THREE.LineSegments(g, m));
        extras.push(g, m);
      }
    }
    const grid = new THREE.GridHelper(SIZE, 10, '#34353c', '#2b2c32');
    world.add(grid);

    const render = view.render;
    controls.addEventListener('change', render);

    const raycaster = new THREE.Raycaster();
    const pointer = new THREE.Vector2();
    const onMove = (event: PointerEvent) => {
      const rect = renderer.domElement.getBoundingClientRect();
      pointer.set(
        ((event.clientX - rect.left) / rect.width) * 2 - 1,
        -((event.clientY - rect.top) / rect.height) * 2 + 1,
      );
      raycaster.setFromCamera(pointer, camera);
      const hit = raycaster.intersectObject(mesh)[0];
      if (!hit) return setHover(null);
      const across = hit.point.x / SIZE + 0.5;
      const deep = hit.point.z / SIZE + 0.5;
      const cell = cellAt(terrain, across, deep);
      const xv = axisValue(x, terrain.xRange, across, terrain.cameras);
      const zv = axisValue(z, terrain.zRange, deep, terrain.cameras);
      setHover(`${axisLabel(x)} ${xv} · ${axisLabel(z)} ${zv} · ${formatCount(cell.count, 'photo')}`);
    };
    renderer.domElement.addEventListener('pointermove', onMove);
    renderer.domElement.addEventListener('pointerleave', () => setHover(null));

    return () => {
      controls.dispose();
      for (const d of extras) d.dispose();
      grid.dispose();
      view.dispose();
    };
  }, [terrain, x, z, wireframe, contours]);

  const ticks = [0, 0.5, 1];
  return (
    <div className="scene">
      <div className="scene-canvas" ref={host} data-testid="terrain-canvas" />
      <div className="terrain-axes" aria-label="Axes">
        <p>
          <strong>{axisLabel(x)}</strong> (across):{' '}
          {ticks.map((f) => axisValue(x, terrain.xRange, f, terrain.cameras)).join(' → ')}
        </p>
        <p>
          <strong>{axisLabel(z)}</strong> (depth):{' '}
          {ticks.map((f) => axisValue(z, terrain.zRange, f, terrain.cameras)).join(' → ')}
        </p>
      </div>
      <p className="scene-status" aria-live="polite">
        {hover ?? 'Point at the terrain to read a cell.'}
      </p>
    </div>
  );
}

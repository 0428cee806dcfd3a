// The two 3-D scenes: the cluster (photos, thumbnails for the first few hundred, links between
// close photos of one category) and the nebula (tags sized by photo count, links by shared
// photos). Orbit with the pointer or the buttons; the scene is drawn only when it changes.

import { useEffect, useRef, useState } from 'react';
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

import type { Scene, ScenePoint } from '../../api';
import { formatCount } from '../../format';
import { mediaUrl } from '../../media';
import { pickPoint } from './pointPick';
import { colourBytes, pointMaterial } from './scenePoints';
import { movingSample } from './sceneSample';
import { thumbnailAtlas } from './thumbnailAtlas';
import { viewport } from './viewport';

/** How many cluster photos get a thumbnail; the rest are coloured points. */
const THUMBNAILS = 400;
/** Up to how many cluster points the scene is drawn with multisampling. */
const SMOOTHED_POINTS = 10000;
/** A cluster point's side in world units. */
const POINT_SIZE = 0.18;
/** Most cluster points drawn while the camera moves; every point is drawn once it rests. */
const MOVING_POINTS = 10000;
/** How long the camera stays still before the whole cluster is drawn again, in ms. */
const REST_DELAY = 150;
const PALETTE = [
  '#5b9cff',
  '#53c28b',
  '#e8b04b',
  '#f0625d',
  '#b084f5',
  '#4cc9d8',
  '#f28cc0',
  '#9fd356',
  '#ff9f5a',
  '#8fa3bf',
];

export function groupColours(points: ScenePoint[]): Map<string, THREE.Color> {
  const colours = new Map<string, THREE.Color>();
  for (const p of points) {
    if (colours.has(p.group)) continue;
    colours.set(p.group, new THREE.Color(p.group === '' ? '#a4a5ad' : PALETTE[colours.size % PALETTE.length]));
  }
  return colours;
}

export function webglAvailable(): boolean {
  if (typeof WebGLRenderingContext === 'undefined') return false;
  try {
    const canvas = document.createElement('canvas');
    return !!(canvas.getContext('webgl2') ?? canvas.getContext('webgl'));
  } catch {
    return false;
  }
}

interface Props {
  kind: 'cluster' | 'nebula';
  scene: Scene;
  label: string;
  onPick: (point: ScenePoint) => void;
}

export function SceneCanvas({ kind, scene, label, onPick }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const controlsRef = useRef<{ zoom(f: number): void; orbit(a: number): void } | null>(null);
  const [hover, setHover] = useState<{ text: string; x: number; y: number } | null>(null);
  const pick = useRef(onPick);
  pick.current = onPick;

  useEffect(() => {
    const el = host.current!;
    const world = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(50, 1, 0.1, 200);
    camera.position.set(0, 4, kind === 'cluster' ? 22 : 14);
    // Multisampling a crowd of small points costs a software renderer more than drawing them,
    // and squares that small show no stairs to smooth.
    const view = viewport(el, label, world, camera, kind === 'nebula' || scene.points.length <= SMOOTHED_POINTS);
    const renderer = view.renderer;
    const controls = new OrbitControls(camera, renderer.domElement);
    controls.minDistance = 2;
    controls.maxDistance = 80;

    const colours = groupColours(scene.points);
    const positions = new Float32Array(scene.points.length * 3);
    scene.points.forEach((p, i) => positions.set(p.xyz, i * 3));
    const colourArray = colourBytes(scene.points.map((p) => colours.get(p.group)!));

    const disposables: { dispose(): void }[] = [];
    const track = <T extends { dispose(): void }>(x: T) => (disposables.push(x), x);
    const pointGeometry = track(new THREE.BufferGeometry());
    pointGeometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    pointGeometry.setAttribute('color', new THREE.BufferAttribute(colourArray, 3, true));

    // What the pointer can hit: the nebula's spheres through the raycaster, the cluster's points
    // from their positions directly (the raycaster's answer, without an object for every point
    // near the ray).
    let targets: THREE.Object3D[] = [];
    let indexOf: (hit: THREE.Intersection) => number = () => -1;
    let pickPositions: Float32Array | null = null;
    // Shows the cluster's moving sample instead of all its points, or the other way round; says
    // whether a frame with the sample has been drawn since it was last shown.
    let setMoving: ((moving: boolean) => boolean) | null = null;

    if (kind === 'cluster') {
      const points = new THREE.Points(pointGeometry, track(pointMaterial(POINT_SIZE)));
      world.add(points);
      if (scene.points.length > MOVING_POINTS) {
        // The same buffers through a shorter index: nothing more is uploaded for the sample.
        const sampleGeometry = track(new THREE.BufferGeometry());
        sampleGeometry.setAttribute('position', pointGeometry.getAttribute('position'));
        sampleGeometry.setAttribute('color', pointGeometry.getAttribute('color'));
        sampleGeometry.setIndex(new THREE.BufferAttribute(movingSample(scene.points.length, MOVING_POINTS), 1));
        // Each drawn point stands for several, so it is drawn larger, short of the blobs the whole
        // share would make of a sparse region.
        const grow = Math.min(2, Math.sqrt(scene.points.length / MOVING_POINTS));
        const sample = new THREE.Points(sampleGeometry, track(pointMaterial(POINT_SIZE * grow)));
        sample.visible = false;
        let drawn = false;
        sample.onBeforeRender = () => (drawn = true);
        world.add(sample);
        setMoving = (moving) => {
          const was = drawn;
          if (moving !== sample.visible) drawn = false;
          points.visible = !moving;
          sample.visible = moving;
          return was;
        };
      }
      // All thumbnails in one texture and one draw call: on a software renderer a draw call for
      // each took most of the frame.
      const thumbnails = thumbnailAtlas(
        positions,
        scene.points.slice(0, THUMBNAILS).map((p) => mediaUrl('thumb', p.id)),
        0.55,
        () => render(),
      );
      disposables.push(thumbnails);
      world.add(thumbnails.mesh);
      pickPositions = positions;
    } else {
      const maxWeight = Math.max(1, ...scene.points.map((p) => p.weight));
      const sphere = track(new THREE.SphereGeometry(1, 16, 12));
      const meshes: THREE.Object3D[] = scene.points.map((p) => {
        const mesh = new THREE.Mesh(sphere, track(new THREE.MeshBasicMaterial({ color: colours.get(p.group)! })));
        const r = 0.12 + 0.45 * Math.sqrt(p.weight / maxWeight);
        mesh.scale.set(r, r, r);
        mesh.position.set(...p.xyz);
        world.add(mesh);
        return mesh;
      });
      targets = meshes;
      indexOf = (hit) => meshes.indexOf(hit.object);
    }

    if (scene.edges.length > 0) {
      const maxEdge = Math.max(1, ...scene.edges.map((e) => e.weight));
      const lines = new Float32Array(scene.edges.length * 6);
      scene.edges.forEach((e, i) => {
        lines.set(scene.points[e.a].xyz, i * 6);
        lines.set(scene.points[e.b].xyz, i * 6 + 3);
      });
      const lineGeometry = track(new THREE.BufferGeometry());
      lineGeometry.setAttribute('position', new THREE.BufferAttribute(lines, 3));
      const opacity = kind === 'cluster' ? 0.35 : Math.min(0.8, 0.25 + 0.1 * Math.log2(maxEdge));
      world.add(
        new THREE.LineSegments(
          lineGeometry,
          track(new THREE.LineBasicMaterial({ color: '#5b9cff', transparent: true, opacity })),
        ),
      );
    }

    const render = view.render;
    controls.addEventListener('change', render);
    // A drag or a run of wheel steps draws the sample; the first frame after the camera has
    // rested for a moment draws every point, so a still scene looks as it always has.
    let rest = 0;
    if (setMoving) {
      const show = setMoving;
      controls.addEventListener('start', () => {
        window.clearTimeout(rest);
        show(true);
      });
      controls.addEventListener('end', () => {
        window.clearTimeout(rest);
        rest = window.setTimeout(() => {
          // After a click nothing was drawn with the sample: the frame on screen is whole.
          if (show(false)) render();
        }, REST_DELAY);
      });
    }

    const raycaster = new THREE.Raycaster();
    raycaster.params.Points = { threshold: 0.2 };
    const pointer = new THREE.Vector2();
    function hit(event: PointerEvent | MouseEvent): number {
      const rect = renderer.domElement.getBoundingClientRect();
      pointer.set(
        ((event.clientX - rect.left) / rect.width) * 2 - 1,
        -((event.clientY - rect.top) / rect.height) * 2 + 1,
      );
      raycaster.setFromCamera(pointer, camera);
      if (pickPositions)
        return pickPoint(
          pickPositions,
          raycaster.ray,
          raycaster.params.Points.threshold,
          raycaster.near,
          raycaster.far,
        );
      const hits = raycaster.intersectObjects(targets, false);
      return hits.length ? indexOf(hits[0]) : -1;
    }
    const onMove = (event: PointerEvent) => {
      const i = hit(event);
      const rect = renderer.domElement.getBoundingClientRect();
      if (i < 0) setHover(null);
      else {
        const p = scene.points[i];
        const text = kind === 'nebula' ? `${p.label} · ${formatCount(p.weight, 'photo')}` : p.label;
        setHover({ text, x: event.clientX - rect.left, y: event.clientY - rect.top });
      }
      renderer.domElement.style.cursor = i < 0 ? 'grab' : 'pointer';
    };
    let down: { x: number; y: number } | null = null;
    const onDown = (event: PointerEvent) => (down = { x: event.clientX, y: event.clientY });
    const onUp = (event: PointerEvent) => {
      // A drag orbits; only a click without movement picks.
      if (!down || Math.hypot(event.clientX - down.x, event.clientY - down.y) > 4) return;
      const i = hit(event);
      if (i >= 0) pick.current(scene.points[i]);
    };
    renderer.domElement.addEventListener('pointermove', onMove);
    renderer.domElement.addEventListener('pointerdown', onDown);
    renderer.domElement.addEventListener('pointerup', onUp);
    renderer.domElement.addEventListener('pointerleave', () => setHover(null));

    controlsRef.current = {
      zoom(factor: number) {
        const offset = camera.position.clone().sub(controls.target).multiplyScalar(factor);
        if (offset.length() < controls.minDistance || offset.length() > controls.maxDistance) return;
        camera.position.copy(controls.target).add(offset);
        controls.update();
      },
      orbit(angle: number) {
        const offset = camera.position.clone().sub(controls.target);
        offset.applyAxisAngle(new THREE.Vector3(0, 1, 0), angle);
        camera.position.copy(controls.target).add(offset);
        controls.update();
      },
    };

    return () => {
      window.clearTimeout(rest);
      controls.dispose();
      for (const d of disposables) d.dispose();
      view.dispose();
      controlsRef.current = null;
    };
  }, [kind, scene, label]);

  return (
    <div className="scene">
      <div className="scene-canvas" ref={host} data-testid={`${kind}-canvas`} />
      {hover && (
        <div className="scene-hover" style={{ left: hover.x + 12, top: hover.y + 12 }}>
          {hover.text}
        </div>
      )}
      <div className="scene-controls" role="group" aria-label="View controls">
        <button type="button" className="button secondary small" onClick={() => controlsRef.current?.zoom(0.8)}>
          Zoom in
        </button>
        <button type="button" className="button secondary small" onClick={() => controlsRef.current?.zoom(1.25)}>
          Zoom out
        </button>
        <button
          type="button"
          className="button secondary small"
          onClick={() => controlsRef.current?.orbit(-Math.PI / 12)}
        >
          Orbit left
        </button>
        <button
          type="button"
          className="button secondary small"
          onClick={() => controlsRef.current?.orbit(Math.PI / 12)}
        >
          Orbit right
        </button>
      </div>
    </div>
  );
}

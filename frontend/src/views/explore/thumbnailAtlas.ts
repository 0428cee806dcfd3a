// The cluster's thumbnails as one drawing: every thumbnail is a cell of one texture (the atlas)
// and every photo one instance of a single square facing the camera, so the whole set costs one
// draw call and one texture however many thumbnails there are. A cell stays see-through until
// its image has arrived, so the photo's coloured point shows until then.

import * as THREE from 'three';

/** Pixels of one atlas cell, each side. */
export const CELL = 64;

export interface AtlasLayout {
  columns: number;
  rows: number;
}

/** The smallest near-square grid with a cell for each of COUNT thumbnails. */
export function atlasLayout(count: number): AtlasLayout {
  const columns = Math.max(1, Math.ceil(Math.sqrt(count)));
  return { columns, rows: Math.max(1, Math.ceil(count / columns)) };
}

/**
 * Where thumbnail I sits in the texture: its column and its row counted from the bottom (the
 * texture is flipped on upload, so the canvas's top row is the texture's last).
 */
export function atlasCell(i: number, layout: AtlasLayout): [number, number] {
  return [i % layout.columns, layout.rows - 1 - Math.floor(i / layout.columns)];
}

const vertexShader = /* glsl */ `
  attribute vec3 centre;
  attribute vec2 cell;
  uniform float size;
  uniform vec2 grid;
  uniform float inset;
  varying vec2 vUv;
  void main() {
    vec4 place = modelViewMatrix * vec4(centre, 1.0);
    place.xy += position.xy * size;
    vUv = (cell + inset + uv * (1.0 - 2.0 * inset)) / grid;
    gl_Position = projectionMatrix * place;
  }
`;

const fragmentShader = /* glsl */ `
  uniform sampler2D atlas;
  varying vec2 vUv;
  void main() {
    vec4 texel = texture2D(atlas, vUv);
    if (texel.a < 0.5) discard;
    gl_FragColor = vec4(texel.rgb, 1.0);
  }
`;

export interface ThumbnailAtlas {
  mesh: THREE.Mesh;
  dispose(): void;
}

/**
 * Thumbnails of SIZE world units at CENTRES (x, y, z after each other), the image of each read
 * from URLS; CHANGED is called whenever arrived images are waiting to be shown.
 */
export function thumbnailAtlas(
  centres: Float32Array,
  urls: string[],
  size: number,
  changed: () => void,
): ThumbnailAtlas {
  const count = urls.length;
  const layout = atlasLayout(count);
  const canvas = document.createElement('canvas');
  canvas.width = layout.columns * CELL;
  canvas.height = layout.rows * CELL;
  const paint = canvas.getContext('2d');
  const texture = new THREE.CanvasTexture(canvas);
  texture.generateMipmaps = false;
  texture.minFilter = THREE.LinearFilter;
  texture.magFilter = THREE.LinearFilter;

  const quad = new THREE.PlaneGeometry(1, 1);
  const geometry = new THREE.InstancedBufferGeometry();
  geometry.setIndex(quad.getIndex());
  geometry.setAttribute('position', quad.getAttribute('position'));
  geometry.setAttribute('uv', quad.getAttribute('uv'));
  const cells = new Float32Array(count * 2);
  for (let i = 0; i < count; i++) cells.set(atlasCell(i, layout), i * 2);
  geometry.setAttribute('centre', new THREE.InstancedBufferAttribute(centres.slice(0, count * 3), 3));
  geometry.setAttribute('cell', new THREE.InstancedBufferAttribute(cells, 2));
  geometry.instanceCount = count;

  const material = new THREE.ShaderMaterial({
    uniforms: {
      atlas: { value: texture },
      size: { value: size },
      grid: { value: new THREE.Vector2(layout.columns, layout.rows) },
      // Half a texel in from each cell's edge, so filtering never reads the neighbouring cell.
      inset: { value: 0.5 / CELL },
    },
    vertexShader,
    fragmentShader,
  });
  const mesh = new THREE.Mesh(geometry, material);
  // The bounds three.js would test are those of the one square at the origin.
  mesh.frustumCulled = false;

  const images = urls.map((url, i) => {
    const image = new Image();
    image.decoding = 'async';
    image.onload = () => {
      const [column] = atlasCell(i, layout);
      paint?.drawImage(image, column * CELL, Math.floor(i / layout.columns) * CELL, CELL, CELL);
      // Images arriving before the next frame are sent to the texture together.
      texture.needsUpdate = true;
      changed();
    };
    image.src = url;
    return image;
  });

  return {
    mesh,
    dispose() {
      for (const image of images) image.onload = null;
      quad.dispose();
      geometry.dispose();
      material.dispose();
      texture.dispose();
    },
  };
}

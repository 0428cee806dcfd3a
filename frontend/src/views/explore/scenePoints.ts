// The cluster's points: squares of a size in world units (smaller with distance, as three.js's
// PointsMaterial draws them) in their group's colour as the palette gives it. The colours are
// bytes sent once and drawn as they are; PointsMaterial's general shader, which takes them to
// linear light and back for every pixel, costs a software renderer more for the same look.

import * as THREE from 'three';

/** The points' colours as normalised bytes, red, green and blue after each other. */
export function colourBytes(colours: ArrayLike<THREE.Color>): Uint8Array {
  const bytes = new Uint8Array(colours.length * 3);
  for (let i = 0; i < colours.length; i++) {
    const hex = colours[i].getHex();
    bytes[i * 3] = hex >> 16;
    bytes[i * 3 + 1] = (hex >> 8) & 255;
    bytes[i * 3 + 2] = hex & 255;
  }
  return bytes;
}

// The same sums in the same order as PointsMaterial's, so every point covers the same pixels.
const vertexShader = /* glsl */ `
  uniform float size;
  uniform float scale;
  varying vec3 vColour;
  void main() {
    vColour = color;
    vec4 mvPosition = modelViewMatrix * vec4(position, 1.0);
    gl_Position = projectionMatrix * mvPosition;
    gl_PointSize = size;
    gl_PointSize *= (scale / -mvPosition.z);
  }
`;

const fragmentShader = /* glsl */ `
  varying vec3 vColour;
  void main() {
    gl_FragColor = vec4(vColour, 1.0);
  }
`;

/** A material for points of SIZE world units, sized for whatever drawing it is in. */
export function pointMaterial(size: number): THREE.ShaderMaterial {
  const material = new THREE.ShaderMaterial({
    uniforms: { size: { value: size }, scale: { value: 1 } },
    vertexShader,
    fragmentShader,
    vertexColors: true,
  });
  const drawing = new THREE.Vector2();
  material.onBeforeRender = (renderer) => {
    material.uniforms.size.value = size * renderer.getPixelRatio();
    material.uniforms.scale.value = renderer.getSize(drawing).y * 0.5;
  };
  return material;
}

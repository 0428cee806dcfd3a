// What both three.js scenes do with their canvas: a renderer in the window colour inside ELEMENT,
// drawn on demand (at most once a frame) and resized with its element.

import * as THREE from 'three';

export interface Viewport {
  renderer: THREE.WebGLRenderer;
  /** Asks for a frame; several asks before it comes make one. */
  render(): void;
  dispose(): void;
}

export function viewport(
  el: HTMLElement,
  label: string,
  world: THREE.Scene,
  camera: THREE.PerspectiveCamera,
  antialias = true,
): Viewport {
  const renderer = new THREE.WebGLRenderer({ antialias, preserveDrawingBuffer: true });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.setClearColor('#18191d');
  renderer.domElement.setAttribute('role', 'img');
  renderer.domElement.setAttribute('aria-label', label);
  el.appendChild(renderer.domElement);

  let frame = 0;
  const render = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      renderer.render(world, camera);
    });
  };
  const resize = () => {
    const w = el.clientWidth || 640;
    const h = el.clientHeight || 480;
    renderer.setSize(w, h, false);
    renderer.domElement.style.width = '100%';
    renderer.domElement.style.height = '100%';
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    render();
  };
  const observer = new ResizeObserver(resize);
  observer.observe(el);
  resize();
  return {
    renderer,
    render,
    dispose() {
      cancelAnimationFrame(frame);
      observer.disconnect();
      renderer.dispose();
      renderer.domElement.remove();
    },
  };
}

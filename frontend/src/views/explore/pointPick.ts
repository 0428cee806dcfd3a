// Which of many points a ray passes closest to, in plain loops over the position array: the
// same answer as three.js's raycaster on an untransformed THREE.Points (the nearest hit along
// the ray, the lower index on a tie), without an object and a sort for every point it touches.

export interface PickRay {
  origin: { x: number; y: number; z: number };
  direction: { x: number; y: number; z: number };
}

/**
 * The index of the point of POSITIONS (x, y, z after each other) within THRESHOLD of RAY whose
 * nearest spot on the ray lies closest to the ray's origin, between NEAR and FAR; -1 for none.
 */
export function pickPoint(positions: ArrayLike<number>, ray: PickRay, threshold: number, near = 0, far = Infinity) {
  const { x: ox, y: oy, z: oz } = ray.origin;
  const { x: dx, y: dy, z: dz } = ray.direction;
  const limit = threshold * threshold;
  let best = -1;
  let bestDistance = Infinity;
  const count = Math.floor(positions.length / 3);
  for (let i = 0; i < count; i++) {
    const px = positions[i * 3];
    const py = positions[i * 3 + 1];
    const pz = positions[i * 3 + 2];
    // The spot on the ray nearest the point; the origin itself for a point behind it.
    let along = (px - ox) * dx + (py - oy) * dy + (pz - oz) * dz;
    if (along < 0) along = 0;
    const cx = ox + dx * along;
    const cy = oy + dy * along;
    const cz = oz + dz * along;
    const offSq = (cx - px) * (cx - px) + (cy - py) * (cy - py) + (cz - pz) * (cz - pz);
    if (!(offSq < limit)) continue;
    const distance = Math.sqrt((ox - cx) * (ox - cx) + (oy - cy) * (oy - cy) + (oz - cz) * (oz - cz));
    if (distance < near || distance > far) continue;
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

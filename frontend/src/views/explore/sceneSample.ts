// Which points of a large cluster are drawn while the camera moves. A software renderer pays for
// every point it sets up, whatever its size on screen, so a drag draws a fixed sample and the
// scene is drawn whole once the camera rests.

function gcd(a: number, b: number): number {
  while (b) [a, b] = [b, a % b];
  return a;
}

/**
 * BUDGET of the indices 0 … COUNT − 1 (all of them when COUNT ≤ BUDGET), ascending so the sample
 * draws in the scene's own order. Steps of about COUNT / φ around the index range spread the
 * sample evenly over it and over any repeating pattern in the order, which a plain stride of
 * COUNT / BUDGET would follow.
 */
export function movingSample(count: number, budget: number): Uint32Array {
  const size = Math.max(0, Math.min(count, budget));
  const sample = new Uint32Array(size);
  if (size === count) {
    for (let i = 0; i < size; i++) sample[i] = i;
    return sample;
  }
  let step = Math.round(count * 0.6180339887);
  while (gcd(step, count) !== 1) step++;
  // Coprime with COUNT, so the first SIZE multiples land on different indices.
  for (let j = 0; j < size; j++) sample[j] = (j * step) % count;
  return sample.sort();
}

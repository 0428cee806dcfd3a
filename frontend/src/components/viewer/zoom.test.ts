import { describe, expect, test } from 'vitest';

import { clampView, fitScale, fittedView, needsFull, panBy, pinchView, renditionSize, zoomAbout } from './zoom';

const stage = { w: 1032, h: 632 }; // 1000 × 600 inside the margin
const photo = { w: 4000, h: 2000 };

describe('viewer zoom', () => {
  test.each([
    ['a photo within the limit keeps its size', 6000, 4000, { w: 6000, h: 4000 }],
    ['a wide photo is capped on its long side', 9000, 40, { w: 8192, h: 36 }],
    ['a tall photo is capped on its long side', 3000, 12000, { w: 2048, h: 8192 }],
  ])('%s', (_name, w, h, size) => expect(renditionSize(w, h)).toEqual(size));

  test.each([
    ['limited by the width', photo, 0.25],
    ['limited by the height', { w: 1000, h: 1200 }, 0.5],
    ['a small photo is never enlarged', { w: 300, h: 200 }, 1],
  ])('fits %s', (_name, picture, scale) => expect(fitScale(picture, stage)).toBe(scale));

  test('the fitted picture is centred', () => {
    expect(fittedView(photo, stage)).toEqual({ scale: 0.25, x: 16, y: 66 });
  });

  test('zooming keeps the point under the pointer and stays within the fit and 800 %', () => {
    const fitted = fittedView(photo, stage);
    // The picture point under (516, 316) is (2000, 1000); at 100 % it is still there.
    const actual = zoomAbout(fitted, 1, 516, 316, photo, stage);
    expect(actual).toEqual({ scale: 1, x: 516 - 2000, y: 316 - 1000 });
    expect(zoomAbout(actual, 100, 516, 316, photo, stage).scale).toBe(8);
    expect(zoomAbout(actual, 0.01, 516, 316, photo, stage)).toEqual(fitted);
  });

  test('a pinch scales with the fingers and keeps the point between them, whatever edges it met', () => {
    const start = { scale: 1, x: -1484, y: -684 };
    const from = { distance: 100, middle: { x: 516, y: 316 } };
    // Under the fingers' middle lies picture point (2000, 1000); apart twice as far and moved
    // by (20, 10), it is under the new middle at twice the scale.
    const pinched = pinchView(start, from, { distance: 200, middle: { x: 536, y: 326 } }, photo, stage);
    expect(pinched).toEqual({ scale: 2, x: 536 - 4000, y: 326 - 2000 });
    // Pinched closed past the fit, the picture is fitted.
    expect(pinchView(start, from, { distance: 1, middle: from.middle }, photo, stage)).toEqual(
      fittedView(photo, stage),
    );
    expect(pinchView(start, { ...from, distance: 0 }, from, photo, stage)).toBe(start);
  });

  test.each([
    ['a move within the picture', { dx: 100, dy: -50 }, { x: -1384, y: -734 }],
    ['no gap at the left and top edges', { dx: 5000, dy: 5000 }, { x: 0, y: 0 }],
    ['no gap at the right and bottom edges', { dx: -5000, dy: -5000 }, { x: 1032 - 4000, y: 632 - 2000 }],
  ])('panning: %s', (_name, by, at) => {
    const view = { scale: 1, x: -1484, y: -684 };
    expect(panBy(view, by.dx, by.dy, photo, stage)).toEqual({ scale: 1, ...at });
  });

  test('a side narrower than the stage stays centred', () => {
    const narrow = { w: 400, h: 4000 };
    expect(clampView({ scale: 1, x: -300, y: -100 }, narrow, stage)).toEqual({ scale: 1, x: 316, y: -100 });
  });

  test.each([
    ['the fitted picture draws fewer pixels than the preview', { scale: 0.25, x: 0, y: 0 }, false],
    ['at 100 % it needs the full rendition', { scale: 1, x: 0, y: 0 }, true],
    ['just above the preview size', { scale: 0.401, x: 0, y: 0 }, true],
  ])('%s', (_name, view, full) => expect(needsFull(view, photo)).toBe(full));
});

// The geometry of the viewer's zoom: how large the picture is drawn and where, inside the stage.

/** The longest side the full rendition is served at. */
export const FULL_SIDE = 8192;
/** The longest side of the preview. */
export const PREVIEW_SIDE = 1600;
/** The largest zoom: eight screen pixels per picture pixel. */
export const MAX_SCALE = 8;
/** Space kept free around the fitted picture. */
export const FIT_MARGIN = 16;

export interface Size {
  w: number;
  h: number;
}

/** SCALE screen pixels per picture pixel, the picture's top-left corner at X, Y in the stage. */
export interface View {
  scale: number;
  x: number;
  y: number;
}

/** The size of the full rendition of a WIDTH × HEIGHT photo: its own, at most FULL_SIDE long. */
export function renditionSize(width: number, height: number): Size {
  const long = Math.max(width, height);
  if (long <= FULL_SIDE) return { w: width, h: height };
  return {
    w: Math.max(1, Math.floor((width * FULL_SIDE) / long)),
    h: Math.max(1, Math.floor((height * FULL_SIDE) / long)),
  };
}

/** The scale at which PICTURE fits the STAGE with its margin, never enlarged. */
export function fitScale(picture: Size, stage: Size): number {
  if (picture.w <= 0 || picture.h <= 0) return 1;
  const room = (n: number) => Math.max(1, n - 2 * FIT_MARGIN);
  return Math.min(1, room(stage.w) / picture.w, room(stage.h) / picture.h);
}

/**
 * VIEW with its scale between the fitted one and MAX_SCALE and its position kept sensible: a
 * side narrower than the stage is centred, a wider one leaves no gap at either edge.
 */
export function clampView(view: View, picture: Size, stage: Size): View {
  const scale = Math.min(Math.max(view.scale, fitScale(picture, stage)), MAX_SCALE);
  const place = (at: number, length: number, room: number) =>
    length <= room ? (room - length) / 2 : Math.min(0, Math.max(room - length, at));
  return {
    scale,
    x: place(view.x, picture.w * scale, stage.w),
    y: place(view.y, picture.h * scale, stage.h),
  };
}

/** The picture fitted and centred. */
export function fittedView(picture: Size, stage: Size): View {
  return clampView({ scale: 0, x: 0, y: 0 }, picture, stage);
}

/** VIEW zoomed to SCALE about the stage point (CX, CY), which stays over the same picture point. */
export function zoomAbout(view: View, scale: number, cx: number, cy: number, picture: Size, stage: Size): View {
  const bounded = Math.min(Math.max(scale, fitScale(picture, stage)), MAX_SCALE);
  const k = bounded / view.scale;
  return clampView({ scale: bounded, x: cx - (cx - view.x) * k, y: cy - (cy - view.y) * k }, picture, stage);
}

/**
 * The view of a pinch that began at START with the fingers FROM apart about FROM_MIDDLE and
 * is now DISTANCE apart about MIDDLE: the scale follows the distance, and the picture point
 * that was between the fingers stays between them. Worked out from the start each time, so the
 * edges met on the way do not shift the picture.
 */
export function pinchView(
  start: View,
  from: { distance: number; middle: { x: number; y: number } },
  now: { distance: number; middle: { x: number; y: number } },
  picture: Size,
  stage: Size,
): View {
  if (from.distance <= 0) return start;
  const scale = Math.min(Math.max((start.scale * now.distance) / from.distance, fitScale(picture, stage)), MAX_SCALE);
  const k = scale / start.scale;
  return clampView(
    {
      scale,
      x: now.middle.x - (from.middle.x - start.x) * k,
      y: now.middle.y - (from.middle.y - start.y) * k,
    },
    picture,
    stage,
  );
}

/** VIEW moved by (DX, DY), as far as the edges allow. */
export function panBy(view: View, dx: number, dy: number, picture: Size, stage: Size): View {
  return clampView({ scale: view.scale, x: view.x + dx, y: view.y + dy }, picture, stage);
}

/** Whether the picture drawn at VIEW needs more pixels than the preview has. */
export function needsFull(view: View, picture: Size): boolean {
  return Math.max(picture.w, picture.h) * view.scale > PREVIEW_SIDE;
}

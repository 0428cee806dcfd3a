// What the Visualize view works out from the scenes, apart from drawing them: captions, the
// terrain's axes, the map's longitudes and when a result is too thin to draw.

import type { MapPhoto, PhotoMap, Scene, Terrain } from '../../api';
import { formatCount, formatNumber } from '../../format';

export type Mode = 'cluster' | 'nebula' | 'terrain' | 'map';

export const modes: { id: Mode; label: string; explanation: string }[] = [
  { id: 'cluster', label: 'Cluster Space', explanation: 'Cluster Space groups photos by their model embeddings.' },
  { id: 'nebula', label: 'Tag Nebula', explanation: 'Tag Nebula connects labels that occur on the same photos.' },
  {
    id: 'terrain',
    label: 'EXIF Explorer',
    explanation: 'EXIF Explorer needs at least two different pairs of camera values.',
  },
  { id: 'map', label: 'Photo Map', explanation: 'Photo Map places photos with GPS coordinates on an offline map.' },
];

export const terrainAxes: [string, string][] = [
  ['focal', 'Focal length'],
  ['aperture', 'Aperture'],
  ['iso', 'ISO'],
  ['exposure', 'Exposure (log₂ seconds)'],
  ['camera', 'Camera'],
  ['date', 'Capture date'],
  ['hour', 'Hour of day'],
];

export const tagSources: [string, string][] = [
  ['classification', 'Scene labels'],
  ['animal', 'Animals'],
  ['face', 'Faces'],
  ['text', 'Text'],
];

export function axisLabel(axis: string): string {
  return terrainAxes.find(([id]) => id === axis)?.[1] ?? axis;
}

export function terrainCaption(t: Terrain): string {
  return `${formatNumber(t.samples)} paired values · ${t.width} × ${t.height} bins · peak ${formatNumber(t.peak)}`;
}

export function mapCaption(m: PhotoMap): string {
  const spots = formatCount(m.hotspots.length, 'hot spot');
  return `${formatNumber(m.photos.length)} visible · ${formatNumber(m.geolocated)} of ${formatNumber(m.total)} photos have location data · ${spots}`;
}

/** Whether a result holds nothing to draw. */
export function isEmpty(mode: Mode, result: Scene | Terrain | PhotoMap): boolean {
  if (mode === 'terrain') return (result as Terrain).peak === 0;
  if (mode === 'map') return (result as PhotoMap).photos.length === 0;
  return (result as Scene).points.length === 0;
}

/** The value of one terrain axis at FRACTION (0..1) of its range, as the axis labels show it. */
export function axisValue(axis: string, range: [number, number], fraction: number, cameras: string[] | null): string {
  const v = range[0] + (range[1] - range[0]) * fraction;
  switch (axis) {
    case 'camera':
      return cameras?.[Math.min(cameras.length - 1, Math.max(0, Math.round(v)))] ?? '';
    case 'date':
      return new Date(v * 86_400_000).toISOString().slice(0, 10);
    case 'hour': {
      const h = Math.floor(v);
      const m = Math.floor((v - h) * 60);
      return `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}`;
    }
    case 'exposure':
      return v >= 0 ? `${(2 ** v).toFixed(1)} s` : `1/${Math.round(2 ** -v)} s`;
    case 'aperture':
      return `f/${v.toFixed(1)}`;
    case 'focal':
      return `${Math.round(v)} mm`;
    default:
      return formatNumber(Math.round(v));
  }
}

/** The terrain cell under FRACTION (0..1) across and deep, clamped to the grid. */
export function cellAt(t: Terrain, across: number, deep: number): { column: number; row: number; count: number } {
  const column = Math.min(t.width - 1, Math.max(0, Math.floor(across * t.width)));
  const row = Math.min(t.height - 1, Math.max(0, Math.floor(deep * t.height)));
  return { column, row, count: t.bins[row * t.width + column] };
}

/** Longitudes moved by whole turns to lie within 180° of the first photo's, so that a group
 *  of photos on both sides of the antimeridian is drawn together. */
export function shiftedLongitudes(photos: MapPhoto[]): number[] {
  if (photos.length === 0) return [];
  const first = photos[0].lon;
  return photos.map((p) => p.lon - 360 * Math.round((p.lon - first) / 360));
}

export const emptyMapFilter = { categories: [], cameras: [], from: '', to: '', tag: '', hotspots: true };

type Ring = number[][];

/**
 * RING with each longitude moved by whole turns to lie within 180° of the one before. The
 * bundled outline crosses the antimeridian by jumping from +180 to −180; drawn on a flat map
 * such a jump becomes an edge across the whole world and fills a band of latitude.
 */
export function unwrapRing(ring: Ring): Ring {
  const out: Ring = [];
  for (const [lon, lat] of ring) {
    const previous = out.length ? out[out.length - 1][0] : lon;
    out.push([lon - 360 * Math.round((lon - previous) / 360), lat]);
  }
  return out;
}

/**
 * A ring of the outline ready for a flat map: unwrapped, and when it goes once round the globe
 * (Antarctica) closed along the pole instead of straight across the map.
 */
export function flatRing(ring: Ring): Ring {
  const out = unwrapRing(ring);
  if (out.length < 2) return out;
  const first = out[0];
  const last = out[out.length - 1];
  if (Math.abs(last[0] - first[0]) < 180) return out;
  const mean = out.reduce((sum, p) => sum + p[1], 0) / out.length;
  const pole = mean < 0 ? -90 : 90;
  return [...out, [last[0], pole], [first[0], pole], first];
}

interface Outline {
  type: string;
  coordinates?: unknown;
  geometry?: Outline;
  geometries?: Outline[];
  features?: Outline[];
}

/** The polygons of OUTLINE (a feature, a collection or a geometry) with every ring made flat. */
export function flatOutline(outline: Outline): Ring[][] {
  const polygons: Ring[][] = [];
  const walk = (o: Outline) => {
    if (o.type === 'FeatureCollection') o.features?.forEach(walk);
    else if (o.type === 'Feature' && o.geometry) walk(o.geometry);
    else if (o.type === 'GeometryCollection') o.geometries?.forEach(walk);
    else if (o.type === 'Polygon') polygons.push((o.coordinates as Ring[]).map(flatRing));
    else if (o.type === 'MultiPolygon') for (const p of o.coordinates as Ring[][]) polygons.push(p.map(flatRing));
  };
  walk(outline);
  return polygons;
}

/**
 * Where to draw pins whose true places are POINTS (in screen pixels) so that none covers
 * another: pins closer than SIZE to a group's first pin join it (in the given order, so the
 * result is the same every time), and a group of several sits on a ring around its first pin's
 * place, each pin at its own angle. Returns each pin's offset in pixels from its true place.
 */
export function spreadPins(points: { x: number; y: number }[], size: number): { x: number; y: number }[] {
  const groups: { x: number; y: number; members: number[] }[] = [];
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    const near = groups.find((g) => Math.hypot(g.x - p.x, g.y - p.y) < size);
    if (near) near.members.push(i);
    else groups.push({ x: p.x, y: p.y, members: [i] });
  }
  const offsets = points.map(() => ({ x: 0, y: 0 }));
  for (const g of groups) {
    const n = g.members.length;
    if (n === 1) continue;
    // Neighbours on the ring stand a little more than a pin apart.
    const radius = Math.max(size, ((size + 4) * n) / (2 * Math.PI));
    g.members.forEach((m, k) => {
      const angle = -Math.PI / 2 + (2 * Math.PI * k) / n;
      offsets[m] = { x: g.x + radius * Math.cos(angle) - points[m].x, y: g.y + radius * Math.sin(angle) - points[m].y };
    });
  }
  return offsets;
}

/** The zoom past which the bundled 1:110 million outline has nothing more to show. */
export const OUTLINE_DETAIL_ZOOM = 6;

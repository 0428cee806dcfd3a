// What the Visualize view works out from the scenes, apart from drawing them: captions, the
// terrain's axes, the map's longitudes and when a result is too thin to draw.

import type { MapPhoto, PhotoMap, Scene, Terrain } from '../../api';
import { formatCount, formatNumber } from '../../format';

export type Mode = 'cluster' | 'nebula' | 'terrain' | 'map';

export const modes: { id: Mode; label: string; explanation: string }[] = [
  { id: 'cluster', label: 'Cluster Space', explanation: 'Cluster Space groups photos by their model embeddings.' },
  { id: 'nebula', label: 'Tag Nebula', explanation: 'Tag Nebula connects labels that occur on the same photos.' },
  { id: 'terrain', label: 'EXIF Explorer', explanation: 'EXIF Explorer needs at least two different pairs of camera values.' },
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

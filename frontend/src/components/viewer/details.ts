// What the viewer lists of a photo, and the copy to the clipboard its link needs.

import type { PhotoDetail } from '../../api';
import {
  cameraSettings,
  formatCaptured,
  formatFlash,
  formatFocalLength,
  formatNumber,
  formatPosition,
  formatSize,
  formatValue,
  formatWhiteBalance,
  labelOf,
} from '../../format';

const hiddenKeys = new Set(['width', 'height', 'orientation']);

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';

/** The camera by its maker and model, without the maker twice ("Canon" and "Canon EOS R5"). */
export function cameraName(make: unknown, model: unknown): string {
  const maker = isText(make) ? make.trim() : '';
  const name = isText(model) ? model.trim() : '';
  if (!maker || !name) return maker || name;
  const brand = maker.split(/\s+/)[0].toLowerCase();
  return name.toLowerCase().startsWith(brand) ? name : `${maker} ${name}`;
}

/** The file's path from the folder the detail names and the photo's file name. */
export function filePath(photo: PhotoDetail): string {
  if (!photo.folder) return '';
  return photo.folder.endsWith('/') ? photo.folder + photo.name : `${photo.folder}/${photo.name}`;
}

/** The photo's position, when its metadata holds a valid one. */
export function positionOf(photo: PhotoDetail): { lat: number; lon: number } | null {
  const { latitude, longitude } = photo.metadata ?? {};
  if (!isNumber(latitude) || !isNumber(longitude)) return null;
  if (Math.abs(latitude) > 90 || Math.abs(longitude) > 180) return null;
  return { lat: latitude, lon: longitude };
}

/**
 * The details rows of PHOTO: dimensions, size, file, category and distance, then the camera's
 * metadata as people read it (date, camera, lens, settings, flash, white balance, position),
 * then any other metadata field by its key.
 */
export function detailRows(photo: PhotoDetail): [string, string][] {
  const m = photo.metadata ?? {};
  const side = (v: unknown) => (typeof v === 'number' && v > 0 ? String(v) : '—');
  const rows: [string, string][] = [['Dimensions', `${side(m.width)} × ${side(m.height)}`]];
  rows.push(['Size', formatSize(photo.size)]);
  const path = filePath(photo);
  if (path) rows.push(['File', path]);
  rows.push(['Category', (photo.categoryName || 'Uncategorized') + (photo.manual ? ' · manual' : '')]);
  if (typeof photo.distance === 'number') rows.push(['Distance', photo.distance.toFixed(3)]);

  // The fields shown here in words are not listed again under their keys.
  const shown = new Set(hiddenKeys);
  const consumed = (...keys: string[]) => keys.forEach((k) => shown.add(k));

  // A capture date is only the one the camera wrote: the file's own time is never put in its place.
  if (isText(m.captured)) {
    rows.push(['Captured', formatCaptured(m.captured, isText(m.offset) ? m.offset : undefined)]);
    consumed('captured', 'offset');
  } else {
    rows.push(['Captured', 'Not in the photo’s metadata']);
  }
  const camera = cameraName(m.make, m.camera);
  if (camera) rows.push(['Camera', camera]);
  consumed('make', 'camera');
  if (isText(m.lens)) {
    rows.push(['Lens', m.lens]);
    consumed('lens');
  }
  const settings = cameraSettings(m);
  if (settings) rows.push(['Settings', settings]);
  for (const key of ['exposure', 'aperture', 'focalLength', 'iso']) if (isNumber(m[key]) && m[key] > 0) consumed(key);
  if (isNumber(m.focalLength35) && m.focalLength35 > 0) {
    rows.push(['35 mm equivalent', formatFocalLength(m.focalLength35)]);
    consumed('focalLength35');
  }
  if (typeof m.flash === 'boolean') {
    rows.push(['Flash', formatFlash(m.flash)]);
    consumed('flash');
  }
  if (isNumber(m.whiteBalance)) {
    rows.push(['White balance', formatWhiteBalance(m.whiteBalance)]);
    consumed('whiteBalance');
  }
  const position = positionOf(photo);
  if (position) {
    rows.push(['Position', formatPosition(position.lat, position.lon)]);
    consumed('latitude', 'longitude');
    if (isNumber(m.altitude)) {
      rows.push(['Altitude', `${formatNumber(Math.round(m.altitude))} m`]);
      consumed('altitude');
    }
  }

  for (const [key, value] of Object.entries(m)) {
    if (shown.has(key) || value === null || value === '') continue;
    rows.push([labelOf(key), formatValue(value)]);
  }
  return rows;
}

// The asynchronous clipboard needs a secure context, which a custom scheme may not count as.
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Fall through to the selection copy.
    }
  }
  const before = document.activeElement as HTMLElement | null;
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'sr-only';
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  before?.focus();
  if (!copied) throw new Error('the clipboard is not available');
}

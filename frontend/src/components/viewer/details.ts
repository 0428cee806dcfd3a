// What the viewer lists of a photo, and the copy to the clipboard its link needs.

import type { Photo } from '../../api';
import { formatValue, labelOf } from '../../format';

const hiddenKeys = new Set(['width', 'height', 'orientation']);

/** The details rows of PHOTO: dimensions, category, distance, then the other metadata. */
export function detailRows(photo: Photo): [string, string][] {
  const m = photo.metadata ?? {};
  const side = (v: unknown) => (typeof v === 'number' && v > 0 ? String(v) : '—');
  const rows: [string, string][] = [['Dimensions', `${side(m.width)} × ${side(m.height)}`]];
  rows.push(['Category', (photo.categoryName || 'Uncategorized') + (photo.manual ? ' · manual' : '')]);
  if (typeof photo.distance === 'number') rows.push(['Distance', photo.distance.toFixed(3)]);
  for (const [key, value] of Object.entries(m)) {
    if (hiddenKeys.has(key) || value === null || value === '') continue;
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

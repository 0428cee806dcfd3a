// What the search views share: the limits, the modes and how a match becomes a grid photo.

import type { Crop, Match, Photo } from '../../api';
import { mediaUrl } from '../../media';

export const DESCRIPTION_MAX = 2048;
export const IMAGE_SEARCH = '[Image Search]';
export const REFERENCE_ID = '00000000-0000-0000-0000-000000000000';
export const WHOLE: Crop = { x: 0, y: 0, w: 1, h: 1 };
export const MIN_SIDE = 0.05;

export type SearchMode = 'semantic' | 'ocr' | 'filename';

/** The cutoff a search saved as a category gets: a hair above CUTOFF, rounded up to three
 *  decimals, within the range a rule may have. */
export function categoryCutoff(cutoff: number): number {
  return Math.min(2, Math.max(0.001, Math.ceil((cutoff + 1e-8) * 1000) / 1000));
}

/** The grid's record of a match: every indexed photo has a stored thumbnail. */
export function photoOf(m: Match): Photo {
  return {
    id: m.id,
    name: m.name,
    distance: m.distance,
    size: 0,
    status: 'ready',
    present: true,
    category: '',
    categoryName: '',
    manual: false,
    metadata: {},
    processed: 0,
  };
}

/** The reference image's address; VERSION changes with each new image so it is fetched again. */
export function referenceUrl(version: number): string {
  const url = mediaUrl('reference', REFERENCE_ID);
  return `${url}${url.includes('?') ? '&' : '?'}v=${version}`;
}

// The capture-date order of the grid: which sorts it covers, and where the month headings of a
// page fall. A photo's date is the one its own metadata records (`captured`, wall-clock time as
// the camera wrote it); a photo without one is never given a date from its file.

import type { Photo, Sort } from '../../api';

export const UNDATED_LABEL = 'No date taken';

export const DATE_NOTE =
  'Dates come from each photo’s own metadata. Photos without a date taken are listed last; no date is guessed from the file.';

export function isDateSort(sort: Sort): boolean {
  return sort === 'captured-newest' || sort === 'captured-oldest';
}

const capturedForm = /^(\d{4})-(\d{2})-\d{2}T/;

/** "2021-07" for a photo taken in July 2021; '' without a capture date. */
export function monthOf(photo: Photo): string {
  const captured = photo.metadata.captured;
  if (typeof captured !== 'string') return '';
  const m = capturedForm.exec(captured);
  return m ? `${m[1]}-${m[2]}` : '';
}

/** MONTH ("2021-07") as the locale writes a month and year: "July 2021". */
export function monthLabel(month: string, locale?: string): string {
  const [y, m] = month.split('-').map(Number);
  const at = new Date(Date.UTC(2000, m - 1, 1));
  // Years below 100 would otherwise be read as 19xx.
  at.setUTCFullYear(y);
  return at.toLocaleDateString(locale, { month: 'long', year: 'numeric', timeZone: 'UTC' });
}

/**
 * The headings of a page of date-sorted PHOTOS, by the index of the photo they stand before:
 * the first photo and every photo whose month differs from the one before it.
 */
export function monthHeadings(photos: Photo[], locale?: string): Map<number, string> {
  const headings = new Map<number, string>();
  let previous: string | null = null;
  photos.forEach((photo, i) => {
    const month = monthOf(photo);
    if (month !== previous) headings.set(i, month ? monthLabel(month, locale) : UNDATED_LABEL);
    previous = month;
  });
  return headings;
}

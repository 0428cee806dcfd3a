// What the Duplicates view works out from scan results: the presets and the remembered choice,
// the split into groups to review and reviewed ones, pages of groups, and how two compared
// photos differ.

import type { ComparePhoto, DuplicateGroup, Photo } from '../../api';
import { formatCount } from '../../format';
import { localStore, readItem, writeItem, type StorageLike } from '../../storage';

export interface Preset {
  value: number;
  label: string;
}

export const PRESETS: readonly Preset[] = [
  { value: 0.08, label: 'Near-identical' },
  { value: 0.12, label: 'Visually similar' },
  { value: 0.18, label: 'Loose match' },
];

export const DEFAULT_PRESET = 0.12;
export const GROUPS_PER_PAGE = 18;
export const UNCHANGED = 'Original files are unchanged.';
/** What the album of a group's other photos is called until the user names it otherwise. */
export const REVIEW_ALBUM = 'Duplicates to review';

const SENSITIVITY_KEY = 'ondalux-duplicate-sensitivity';

const storage = localStore;

/** The remembered preset; anything but one of the three gives the default. */
export function loadSensitivity(store: StorageLike | undefined = storage()): number {
  const text = readItem(store, SENSITIVITY_KEY);
  const value = text === null || text.trim() === '' ? NaN : Number(text);
  return PRESETS.some((p) => p.value === value) ? value : DEFAULT_PRESET;
}

export function saveSensitivity(value: number, store: StorageLike | undefined = storage()): void {
  writeItem(store, SENSITIVITY_KEY, String(value));
}

/** The groups still to review and those with a stored decision, each in scan order. */
export function splitGroups(groups: readonly DuplicateGroup[]) {
  return {
    toReview: groups.filter((g) => !g.review),
    reviewed: groups.filter((g) => g.review),
  };
}

/** The number of pages of GROUPS_PER_PAGE that COUNT groups fill (at least one). */
export function pageCount(count: number): number {
  return Math.max(1, Math.ceil(count / GROUPS_PER_PAGE));
}

/** Page PAGE (from 0, kept inside the list) of ITEMS. */
export function pageItems<T>(items: readonly T[], page: number): { items: T[]; page: number } {
  const last = pageCount(items.length) - 1;
  const p = Math.min(Math.max(0, page), last);
  return { items: items.slice(p * GROUPS_PER_PAGE, (p + 1) * GROUPS_PER_PAGE), page: p };
}

const KiB = 1024;
const MiB = 1024 * KiB;

/** A file size in MiB or KiB with one decimal, else in bytes. */
export function fileSize(bytes: number): string {
  if (bytes >= MiB) return `${(bytes / MiB).toFixed(1)} MiB`;
  if (bytes >= KiB) return `${(bytes / KiB).toFixed(1)} KiB`;
  return `${bytes} ${bytes === 1 ? 'byte' : 'bytes'}`;
}

function side(value: unknown): string {
  return typeof value === 'number' && value > 0 ? String(value) : '–';
}

/** Width × height, a dash for a missing side. */
export function dimensions(photo: Photo): string {
  return `${side(photo.metadata.width)} × ${side(photo.metadata.height)}`;
}

/** When the photo was taken as its camera recorded it, or empty text. */
export function captured(photo: Photo): string {
  const at = photo.metadata.captured;
  if (typeof at !== 'string' || at === '') return '';
  const offset = photo.metadata.offset;
  return `${at.replace('T', ' ')}${typeof offset === 'string' && offset ? ` ${offset}` : ''}`;
}

export interface Difference {
  label: string;
  left: string;
  right: string;
}

/** The facts shown for each compared photo that differ between the two, in display order:
 *  first those that tell which copy to keep (size, dimensions, date, folder). */
export function differences(left: ComparePhoto, right: ComparePhoto): Difference[] {
  const facts = (c: ComparePhoto): [string, string][] => [
    ['Size', fileSize(c.photo.size)],
    ['Dimensions', dimensions(c.photo)],
    ['Captured', captured(c.photo) || '–'],
    ['Folder', c.folder],
    ['Name', c.photo.name],
    [
      'Camera',
      [c.photo.metadata.make, c.photo.metadata.camera].filter((v) => typeof v === 'string' && v).join(' ') || '–',
    ],
  ];
  const a = facts(left);
  const b = facts(right);
  return a.flatMap(([label, value], i) => (value === b[i][1] ? [] : [{ label, left: value, right: b[i][1] }]));
}

/** The status line after a scan of COUNT groups. */
export function scanSummary(count: number): string {
  return `Scan completed. ${formatCount(count, 'duplicate group')} found.`;
}

/** GROUPS with the group under KEY given REVIEW (or none). */
export function withReview(
  groups: readonly DuplicateGroup[],
  key: string,
  review: DuplicateGroup['review'],
): DuplicateGroup[] {
  return groups.map((g) => {
    if (g.key !== key) return g;
    const { review: _old, ...rest } = g;
    return review ? { ...rest, review } : rest;
  });
}

/** Pairs of ids that cover every member of a group once: the comparison answers two at a time. */
export function detailPairs(ids: readonly string[]): [string, string][] {
  const pairs: [string, string][] = [];
  for (let i = 0; i + 1 < ids.length; i += 2) pairs.push([ids[i], ids[i + 1]]);
  if (ids.length % 2 === 1 && ids.length > 1) pairs.push([ids[ids.length - 1], ids[0]]);
  return pairs;
}

/** The photos of GROUP other than its kept one, in group order; none without a keeper. */
export function othersOf(group: DuplicateGroup): string[] {
  const keeper = group.review?.action === 'keep' ? group.review.keeper : undefined;
  return keeper ? group.photos.filter((id) => id !== keeper) : [];
}

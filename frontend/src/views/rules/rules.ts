// The rules' list order and filter, their limits, and a new rule's defaults.

import type { Category } from '../../api';

export type RuleSort = 'order' | 'name' | 'count' | 'threshold';

export const sorts: [RuleSort, string][] = [
  ['order', 'Rule order'],
  ['name', 'Name'],
  ['count', 'Photo count'],
  ['threshold', 'Threshold'],
];

export const NAME_MAX = 100;
export const QUERY_MAX = 2048;
/** How long edits settle before the shown preview is asked again. */
export const PREVIEW_DELAY_MS = 300;

export const newCategory = (): Category => ({
  id: '',
  name: '',
  query: '',
  clip: 1.3,
  siglip: 1.369,
  count: 0,
  examples: [],
});

/** The categories TEXT selects (name or description, ignoring case), in SORT's order. */
export function sortRules(categories: Category[], text: string, sort: RuleSort, siglip: boolean): Category[] {
  const needle = text.trim().toLowerCase();
  const shown = categories.filter(
    (c) => !needle || c.name.toLowerCase().includes(needle) || c.query.toLowerCase().includes(needle),
  );
  const cutoff = (c: Category) => (siglip ? c.siglip : c.clip);
  const byName = (a: Category, b: Category) => a.name.localeCompare(b.name);
  if (sort === 'name') shown.sort(byName);
  else if (sort === 'count') shown.sort((a, b) => b.count - a.count || byName(a, b));
  else if (sort === 'threshold') shown.sort((a, b) => cutoff(a) - cutoff(b) || byName(a, b));
  return shown;
}

/** The display order with the category at INDEX swapped with its neighbour STEP away; null at an end. */
export function moved(ids: string[], index: number, step: -1 | 1): string[] | null {
  const other = index + step;
  if (index < 0 || other < 0 || other >= ids.length) return null;
  const next = [...ids];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

export const clampCutoff = (v: number) => Math.min(2, Math.max(0.001, v));

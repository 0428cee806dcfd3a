// How the tag table filters, sorts and pages its rows.

import type { TagSummary } from '../../api';

export type TagSort = 'count' | 'name' | 'source' | 'confidence';
export const sorts: [TagSort, string][] = [
  ['count', 'By image count'],
  ['name', 'By name'],
  ['source', 'By source'],
  ['confidence', 'By confidence'],
];

export const PAGE_SIZES = [25, 50, 100, 200] as const;
export const PER_PAGE_KEY = 'ondalux-tags-per-page';

export const decodePageSize = (text: string | null) => {
  const n = Number(text);
  return (PAGE_SIZES as readonly number[]).includes(n) ? n : PAGE_SIZES[0];
};

/** The rows of the tag table: those whose name or source contains FILTER (no case), in SORT order. */
export function tagRows(tags: TagSummary[], filter: string, sort: TagSort): TagSummary[] {
  const q = filter.trim().toLowerCase();
  const rows = q
    ? tags.filter((t) => t.name.toLowerCase().includes(q) || t.source.toLowerCase().includes(q))
    : [...tags];
  const byName = (a: TagSummary, b: TagSummary) => a.name.localeCompare(b.name) || a.source.localeCompare(b.source);
  const order: Record<TagSort, (a: TagSummary, b: TagSummary) => number> = {
    count: (a, b) => b.count - a.count || byName(a, b),
    name: byName,
    source: (a, b) => a.source.localeCompare(b.source) || byName(a, b),
    confidence: (a, b) => b.confidence - a.confidence || byName(a, b),
  };
  return rows.sort(order[sort]);
}

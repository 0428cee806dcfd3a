// What the review of uncategorized photos asks for and how it labels what it gets.

import type { Filter, TriageCard, TriageQueue } from '../../api';

export const TRIAGE_PAGE = 24;
/** Typing settles this long before the page is asked again. */
export const FILTER_DELAY_MS = 100;
/** After a change elsewhere (library, model, busy state) the page is asked again this soon. */
export const REVISION_DELAY_MS = 40;

export const queueLabels: [TriageQueue, string][] = [
  ['unmatched', 'No match'],
  ['failed', 'Could not analyze'],
  ['pending', 'Needs indexing'],
  ['unavailable', 'Original unavailable'],
  ['manual', 'Manually unassigned'],
];
const stateLabel = new Map(queueLabels);

/** A card's status: a waiting photo that has its vector needs only to be categorized. */
export function cardStateLabel(card: Pick<TriageCard, 'state' | 'indexed'>): string {
  if (card.state === 'pending' && card.indexed) return 'Needs categorizing';
  return stateLabel.get(card.state) ?? card.state;
}

export type TriageSort = 'best' | 'recent' | 'name';
export const sorts: [TriageSort, string][] = [
  ['best', 'Best match'],
  ['recent', 'Date processed'],
  ['name', 'Name'],
];

export interface Request {
  queue: TriageQueue | '';
  sort: TriageSort;
  name: string;
  offset: number;
  focus: string;
}

/** The request's filter; with RUNID, only the photos that run found no category for. */
export function triageFilter(r: Pick<Request, 'sort' | 'name' | 'offset'>, runId = ''): Filter {
  return {
    category: '',
    album: '',
    tags: [],
    allTags: false,
    runCategory: '',
    // Triage alone also sorts by "best" (nearest suggestion first).
    name: r.name,
    sort: r.sort as Filter['sort'],
    offset: r.offset,
    limit: TRIAGE_PAGE,
    runId,
    outcome: runId ? 'unmatched' : '',
  };
}

export interface Assigned {
  photoId: string;
  photoName: string;
  categoryName: string;
  queue: TriageQueue | '';
}

export function inTextField(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && target.matches('input, textarea, select, [contenteditable="true"]');
}

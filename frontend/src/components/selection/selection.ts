// Which photos of a paged list are selected. Positions count across the whole list, so a
// Shift+click range runs across page boundaries: every page shown is remembered by its offset,
// and a range reads its ids from there. Ctrl+A selects the whole list without knowing its ids;
// the photos taken out of it afterwards are kept instead.

import { PAGE_SIZE } from '../../api';

/** The most photos one assignment takes, as the service checks too. */
export const MAX_ASSIGN = 20000;

export interface SelectionState {
  /** The whole list is selected except EXCEPT's photos (Ctrl+A). */
  all: boolean;
  /** Without ALL: the selected photos. With ALL: the photos taken out. */
  ids: ReadonlySet<string>;
  /** Where the last click or toggle was: a Shift+click selects from here. */
  anchor: number | null;
  /** The ids of every page shown so far, by the page's offset. */
  seen: ReadonlyMap<number, readonly string[]>;
  /** How many photos the list holds. */
  total: number;
}

export type SelectionAction =
  /** A page of the list was shown at OFFSET. */
  | { type: 'page'; offset: number; ids: readonly string[]; total: number }
  /** A click on the tile at INDEX (counted across the list) with the modifiers held. */
  | { type: 'click'; index: number; toggle: boolean; range: boolean }
  /** The tile's check mark, or Space on it. */
  | { type: 'toggle'; index: number }
  | { type: 'all' }
  | { type: 'clear' }
  /** Another list: nothing of the old one stays. */
  | { type: 'reset' };

export const emptySelection: SelectionState = { all: false, ids: new Set(), anchor: null, seen: new Map(), total: 0 };

/** How many photos are selected. */
export function countOf(s: SelectionState): number {
  return s.all ? Math.max(0, s.total - s.ids.size) : s.ids.size;
}

export function isSelected(s: SelectionState, id: string): boolean {
  return s.all ? !s.ids.has(id) : s.ids.has(id);
}

/** The id at position INDEX of the list, when a page holding it was shown. */
export function idAt(s: SelectionState, index: number): string | undefined {
  // Grids page by PAGE_SIZE; a page shown at another offset is looked for among all of them.
  const aligned = s.seen.get(index - (index % PAGE_SIZE));
  if (aligned && index % PAGE_SIZE < aligned.length) return aligned[index % PAGE_SIZE];
  for (const [offset, ids] of s.seen) if (index >= offset && index < offset + ids.length) return ids[index - offset];
  return undefined;
}

/** The first position from FROM to TO (both included) whose id was never shown; -1 when all were. */
export function firstUnseen(s: SelectionState, from: number, to: number): number {
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  for (let i = lo; i <= hi; i++) if (idAt(s, i) === undefined) return i;
  return -1;
}

/** The selection with the photos of IDS selected (ON) or not. */
function mark(s: SelectionState, ids: readonly string[], on: boolean): SelectionState {
  const next = new Set(s.ids);
  // Under ALL the set holds the photos taken out, so selecting one removes it.
  const keep = s.all ? !on : on;
  for (const id of ids) {
    if (keep) next.add(id);
    else next.delete(id);
  }
  const out = { ...s, ids: next };
  return countOf(out) === 0 ? { ...out, all: false, ids: new Set() } : out;
}

function toggle(s: SelectionState, index: number): SelectionState {
  const id = idAt(s, index);
  if (id === undefined) return s;
  return { ...mark(s, [id], !isSelected(s, id)), anchor: index };
}

export function selectionReducer(s: SelectionState, a: SelectionAction): SelectionState {
  switch (a.type) {
    case 'page': {
      const seen = new Map(s.seen);
      seen.set(a.offset, a.ids);
      return { ...s, seen, total: a.total };
    }
    case 'click': {
      if (a.range && s.anchor !== null) {
        const [lo, hi] = s.anchor <= a.index ? [s.anchor, a.index] : [a.index, s.anchor];
        const ids: string[] = [];
        for (let i = lo; i <= hi; i++) {
          const id = idAt(s, i);
          if (id !== undefined) ids.push(id);
        }
        // The anchor stays, so that the next Shift+click redraws the range from it.
        return mark(s, ids, true);
      }
      // A plain click selects only once a selection exists; before, it just marks the start.
      if (a.toggle || a.range || countOf(s) > 0) return toggle(s, a.index);
      return { ...s, anchor: a.index };
    }
    case 'toggle':
      return toggle(s, a.index);
    case 'all':
      return s.total === 0 ? s : { ...s, all: true, ids: new Set() };
    case 'clear':
      return { ...s, all: false, ids: new Set(), anchor: null };
    case 'reset':
      return emptySelection;
  }
}

// The selection of one paged grid: the reducer's state, the pages it has seen, the keys that act
// on it anywhere on the page (Ctrl/Cmd+A, Escape), and the photos it stands for when an action
// needs them.

import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';

import type { Api, Filter, Photo } from '../../api';
import { PAGE_SIZE } from '../../api';
import { inTextField } from '../viewer/useViewerPosition';
import { countOf, emptySelection, firstUnseen, isSelected, selectionReducer, type SelectionState } from './selection';

/** The list a grid shows, as the selection needs it. */
export interface SelectionSource {
  /** Names the list: another key is another list, and the selection starts again. */
  key: string;
  photos: Photo[];
  offset: number;
  total: number;
  /** The page of the list starting at OFFSET. */
  load: (offset: number) => Promise<Photo[]>;
  /** The filter the list is, when it is one: the whole list then needs no ids. */
  filter?: Filter;
}

/** What the grid's tiles do with the selection. */
export interface TileSelection {
  /** Some photo is selected: a plain click then toggles a tile. */
  active: boolean;
  isSelected: (id: string) => boolean;
  /** A click on the tile at INDEX of the page shown. */
  click: (index: number, e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }) => void;
  /** The check mark, or Space. */
  toggle: (index: number) => void;
}

/** The photos an action is for: the list's filter when they are all of it, else their ids. */
export type Chosen = { filter: Filter; ids: null } | { filter: Filter | null; ids: string[] };

const BATCH = 200;

/** A dialog is open: the grid's keys are not its keys. */
function dialogOpen(): boolean {
  return document.querySelector('[aria-modal="true"]') !== null;
}

export function useSelection(source: SelectionSource, api: Api) {
  const [state, dispatch] = useReducer(selectionReducer, emptySelection);
  const stateRef = useRef<SelectionState>(state);
  stateRef.current = state;
  const sourceRef = useRef(source);
  sourceRef.current = source;

  // The reset runs before the page is recorded: a new list starts from its first page shown.
  useEffect(() => dispatch({ type: 'reset' }), [source.key]);
  const pageIds = useMemo(() => source.photos.map((p) => p.id), [source.photos]);
  useEffect(
    () => dispatch({ type: 'page', offset: source.offset, ids: pageIds, total: source.total }),
    [source.key, source.offset, source.total, pageIds],
  );

  const clear = useCallback(() => dispatch({ type: 'clear' }), []);
  const selectAll = useCallback(() => dispatch({ type: 'all' }), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || inTextField(e.target) || dialogOpen()) return;
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        dispatch({ type: 'all' });
      } else if (e.key === 'Escape' && countOf(stateRef.current) > 0) {
        e.preventDefault();
        dispatch({ type: 'clear' });
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  // A range over pages never shown reads them first, one page at a time.
  const fillRange = useCallback(async (from: number, to: number) => {
    const { load, total } = sourceRef.current;
    for (let gap = firstUnseen(stateRef.current, from, to); gap >= 0; gap = firstUnseen(stateRef.current, from, to)) {
      const offset = Math.floor(gap / PAGE_SIZE) * PAGE_SIZE;
      const photos = await load(offset);
      if (photos.length === 0) return;
      const next = selectionReducer(stateRef.current, {
        type: 'page',
        offset,
        ids: photos.map((p) => p.id),
        total,
      });
      stateRef.current = next;
      dispatch({ type: 'page', offset, ids: photos.map((p) => p.id), total });
    }
  }, []);

  const tile: TileSelection = useMemo(
    () => ({
      active: countOf(state) > 0,
      isSelected: (id) => isSelected(state, id),
      click: (index, e) => {
        const at = sourceRef.current.offset + index;
        const range = e.shiftKey;
        const anchor = stateRef.current.anchor;
        const act = () => dispatch({ type: 'click', index: at, toggle: e.ctrlKey || e.metaKey, range });
        if (range && anchor !== null && firstUnseen(stateRef.current, anchor, at) >= 0) {
          void fillRange(anchor, at).then(act, act);
        } else {
          act();
        }
      },
      toggle: (index) => dispatch({ type: 'toggle', index: sourceRef.current.offset + index }),
    }),
    [state, fillRange],
  );

  /** The ids of every selected photo, in selection order, read page by page for Ctrl+A. */
  const ids = useCallback(async (): Promise<string[]> => {
    const s = stateRef.current;
    if (!s.all) return [...s.ids];
    const { filter, load } = sourceRef.current;
    const out: string[] = [];
    for (let offset = 0; offset < s.total;) {
      const page = filter ? (await api.browse({ ...filter, offset, limit: BATCH })).photos : await load(offset);
      if (page.length === 0) break;
      for (const p of page) if (!s.ids.has(p.id)) out.push(p.id);
      offset += page.length;
    }
    return out;
  }, [api]);

  /** What an action that takes a filter and an optional id list gets. */
  const chosen = useCallback(async (): Promise<Chosen> => {
    const s = stateRef.current;
    const { filter } = sourceRef.current;
    if (s.all && s.ids.size === 0 && filter) return { filter: { ...filter, offset: 0 }, ids: null };
    return { filter: filter ? { ...filter, offset: 0 } : null, ids: await ids() };
  }, [ids]);

  return { state, count: countOf(state), tile, clear, selectAll, ids, chosen };
}

export type Selection = ReturnType<typeof useSelection>;

// What every view gets from the shell: the typed client, the shared state and the actions,
// in two contexts so that a component using only the actions does not render again when the
// state changes, and the jobs apart from both (`useJobs`), since they change every second.

import { createContext, useContext, useMemo, useSyncExternalStore } from 'react';

import type {
  Album,
  Api,
  Category,
  ExportPreview,
  Filter,
  Job,
  ModelStatus,
  Page,
  Photo,
  Root,
  Statistics,
} from '../api';
import type { Gallery } from '../prefs';
import type { JobStore } from './jobs';
import type { OpenOptions, ViewId, ViewState } from './views';

/** The list the viewer was opened from, so it can move on across pages. */
export interface ViewerList {
  photos: Photo[];
  /** Offset of PHOTOS within the whole list. */
  offset: number;
  total: number;
  limit: number;
  /** Fetches the page starting at OFFSET; absent for unpaged lists. */
  load?: (offset: number) => Promise<Photo[]>;
}

export type Confirmation =
  | { kind: 'album'; title: string; filter: Filter; ids: string[] | null }
  | { kind: 'remove'; title: string; text: string; confirm: () => Promise<void> }
  | { kind: 'delete-category'; title: string; text: string; confirm: () => Promise<void> }
  | { kind: 'search-album'; title: string; save: (name: string) => Promise<boolean> }
  | {
      kind: 'search-category';
      title: string;
      askDescription: boolean;
      save: (name: string, description: string) => Promise<boolean>;
    }
  | { kind: 'export'; preview: ExportPreview; confirm: () => Promise<void> };

/** A page of the grid with the offset it was asked for. */
export interface ShownPage extends Page {
  offset: number;
}

export interface ShellData {
  categories: Category[];
  albums: Album[];
  sources: Root[];
  models: ModelStatus | null;
  /** The last statistics: the statistics view and the sidebar's badge. */
  stats: Statistics | null;
}

/** What changes as the library and the views change. */
export interface ShellState {
  state: ViewState;
  data: ShellData;
  page: ShownPage | null;
  /** The start-up refresh has finished. */
  ready: boolean;
  busy: boolean;
  gallery: Gallery;
  /** The categorization run whose report is on screen ('' for none): the job bar leaves it to the report. */
  shownRun: string;
}

/** What stays the same for the life of the shell. */
export interface ShellActions {
  api: Api;
  setGallery(g: Gallery): void;
  open(view: ViewId, options?: OpenOptions): void;
  /** Changes the name filter, sort or tags (back to the first page) or moves the page. */
  update(change: Partial<ViewState>): void;
  filter(): Filter;
  /** A user action: busy while it runs, notices cleared first, its failure shown. */
  act(run: () => Promise<unknown>): Promise<boolean>;
  /** An action that starts a job, followed by an immediate poll. */
  work(run: () => Promise<unknown>): Promise<boolean>;
  /** An action that changes the catalog, followed by a full refresh and MESSAGE. */
  change(run: () => Promise<unknown>, message: string): Promise<boolean>;
  confirm(c: Confirmation): void;
  openViewer(list: ViewerList, index: number, opener?: HTMLElement | null): void;
  setStatus(text: string): void;
  showingRun(id: string): void;
  /** Which shell hosts the page: only the window takes dropped files. */
  mode: 'window' | 'browser';
}

export type Shell = ShellState & ShellActions;

export const ShellStateContext = createContext<ShellState | null>(null);
export const ShellActionsContext = createContext<ShellActions | null>(null);
export const JobsContext = createContext<JobStore | null>(null);

export function useActions(): ShellActions {
  const actions = useContext(ShellActionsContext);
  if (!actions) throw new Error('useActions outside the shell');
  return actions;
}

export function useShell(): Shell {
  const state = useContext(ShellStateContext);
  const actions = useContext(ShellActionsContext);
  const shell = useMemo(() => (state && actions ? { ...state, ...actions } : null), [state, actions]);
  if (!shell) throw new Error('useShell outside the shell');
  return shell;
}

/** The newest jobs, newest first; the caller renders again when they change. */
export function useJobs(): Job[] {
  const store = useContext(JobsContext);
  if (!store) throw new Error('useJobs outside the shell');
  return useSyncExternalStore(store.subscribe, store.get);
}

/** A value read from the jobs, SELECT returning text or a number: the caller renders again only
 *  when that value changes. */
export function useJobsValue<T extends string | number | boolean>(select: (jobs: Job[]) => T): T {
  const store = useContext(JobsContext);
  if (!store) throw new Error('useJobsValue outside the shell');
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}

/** The jobs as they are now, for a handler or an effect that reads them without following them. */
export function useJobStore(): JobStore {
  const store = useContext(JobsContext);
  if (!store) throw new Error('useJobStore outside the shell');
  return store;
}

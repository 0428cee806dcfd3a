// The views of the interface: their navigation group, label and subtitle, the view state
// that opening one resets, and the grid request made from it.

import { PAGE_SIZE, type Filter, type Sort } from '../api';

export type { Sort };

export type ViewId =
  | 'library'
  | 'categorize'
  | 'categories'
  | 'search'
  | 'triage'
  | 'duplicates'
  | 'explore'
  | 'stats'
  | 'rules'
  | 'tags'
  | 'settings'
  | 'run-photos'
  | 'run-triage';

export interface ViewInfo {
  id: ViewId;
  group: 'Library' | 'Review' | 'Manage' | null;
  label: string;
  subtitle: string;
}

export const viewTable: readonly ViewInfo[] = [
  {
    id: 'library',
    group: 'Library',
    label: 'All Photos',
    subtitle: 'Browse the originals you’ve added to this library.',
  },
  {
    id: 'categorize',
    group: 'Library',
    label: 'Categorize',
    subtitle: 'Choose photos, preview the selection, then apply your rules locally.',
  },
  {
    id: 'categories',
    group: 'Library',
    label: 'Categories',
    subtitle: 'Browse your photos by category or filter the collection by tags.',
  },
  {
    id: 'search',
    group: 'Library',
    label: 'Semantic Search',
    subtitle: 'Find a photo with a description, a reference image, or both.',
  },
  {
    id: 'triage',
    group: 'Review',
    label: 'Uncategorized',
    subtitle: 'Review unmatched photos and decide where they belong.',
  },
  {
    id: 'duplicates',
    group: 'Review',
    label: 'Duplicates',
    subtitle: 'Review groups of visually similar photos. Your originals stay where they are.',
  },
  {
    id: 'explore',
    group: 'Review',
    label: 'Visualize',
    subtitle: 'Explore patterns in your library, from visual neighbors to camera settings.',
  },
  { id: 'stats', group: 'Review', label: 'Statistics', subtitle: 'See what’s in your library and how it’s organized.' },
  {
    id: 'rules',
    group: 'Manage',
    label: 'Edit Rules',
    subtitle: 'Describe what belongs together and preview each rule against your library.',
  },
  {
    id: 'tags',
    group: 'Manage',
    label: 'Tags & OCR',
    subtitle: 'Browse the labels and text Ondalux found in your photos.',
  },
  {
    id: 'settings',
    group: 'Manage',
    label: 'Settings',
    subtitle: 'Manage source folders, local models, and your catalog.',
  },
  {
    id: 'run-photos',
    group: null,
    label: 'Run results',
    subtitle: 'Showing photos from the selected categorization run.',
  },
  {
    id: 'run-triage',
    group: null,
    label: 'Run review',
    subtitle: 'Review photos this run couldn’t match. Assignments update your library.',
  },
];

export function viewInfo(id: ViewId): ViewInfo {
  return viewTable.find((v) => v.id === id)!;
}

export interface RunScope {
  id: string;
  outcome: string;
  category: string;
  label: string;
}

export interface ViewState {
  view: ViewId;
  run: RunScope | null;
  category: string;
  album: string;
  name: string;
  tags: string[];
  allTags: boolean;
  sort: Sort;
  offset: number;
  /** The categorization run whose report Categorize opens with ('' for the one shown last). */
  report: string;
}

export interface OpenOptions {
  run?: RunScope | null;
  report?: string;
  category?: string;
  album?: string;
  tags?: string[];
  allTags?: boolean;
}

export const initialViewState: ViewState = {
  view: 'library',
  run: null,
  category: '',
  album: '',
  name: '',
  tags: [],
  allTags: false,
  sort: 'recent',
  offset: 0,
  report: '',
};

/** The state after opening VIEW with OPTIONS: given filters set, the rest cleared. */
export function openView(view: ViewId, options: OpenOptions = {}): ViewState {
  const category = options.category ?? '';
  return {
    view,
    run: options.run ?? null,
    category,
    album: options.album ?? '',
    name: '',
    tags: options.tags ?? [],
    allTags: options.allTags ?? false,
    sort: category ? 'distance' : 'recent',
    offset: 0,
    report: options.report ?? '',
  };
}

/** The state after a change of the name filter, sort or tags: back to the first page. */
export function refine(
  state: ViewState,
  change: Partial<Pick<ViewState, 'name' | 'sort' | 'tags' | 'allTags'>>,
): ViewState {
  return { ...state, ...change, offset: 0 };
}

/** The grid request for STATE. */
export function filterOf(state: ViewState): Filter {
  const { category, album, name, tags, allTags, sort, offset } = state;
  return {
    category,
    album,
    name,
    tags,
    allTags,
    sort,
    offset,
    limit: PAGE_SIZE,
    runId: state.run?.id ?? '',
    outcome: state.run?.outcome ?? '',
    runCategory: state.run?.category ?? '',
  };
}

// Typed access to the `Library` operations the page uses. Views call these functions only;
// none of them talks to the bridge.

import { bridge as defaultBridge, type Bridge } from './bridge';
import { operations, type Operation } from '../generated/operations';
import type { ViewState } from './shell/views';

export type JobState = 'running' | 'completed' | 'partial' | 'failed' | 'cancelled' | 'interrupted';

export interface Job {
  id: string;
  kind: string;
  state: JobState | string;
  total: number;
  processed: number;
  failed: number;
  detail: string;
  started: number;
  ended?: number;
}

/** The photo selection every list view sends: the view state's selection, the page size and
 *  the run scope ("" for each without one). */
export type Filter = Pick<ViewState, 'category' | 'album' | 'name' | 'tags' | 'allTags' | 'sort' | 'offset'> & {
  limit: number;
  runId: string;
  outcome: string;
  runCategory: string;
};

export type Metadata = Record<string, string | number | boolean | null>;

export interface Photo {
  id: string;
  name: string;
  size: number;
  status: string;
  present: boolean;
  category: string;
  categoryName: string;
  manual: boolean;
  metadata: Metadata;
  processed: number;
  problem?: string;
  distance?: number;
}

export interface Page {
  photos: Photo[];
  total: number;
}

/** A source: a folder or a single file the user added. */
export interface Root {
  id: string;
  path: string;
  individual: boolean;
  available: boolean;
}

export interface Album {
  id: string;
  name: string;
  count: number;
}

export interface Example {
  id: string;
  name: string;
}

export interface Category {
  id: string;
  name: string;
  query: string;
  clip: number;
  siglip: number;
  count: number;
  examples: Example[];
}

/** A row of the supported-model table. */
export interface Descriptor {
  id: string;
  name: string;
  dimension: number;
  pixels: number;
  tokens: number;
  cutoff: number;
}

/** The saved state of one model's download; sizes in bytes. */
export interface DownloadProgress {
  filename: string;
  sha256: string;
  bytes: number;
  installedBytes: number;
  received: number;
  /** Free bytes needed to finish the download and the installation. */
  required: number;
  /** Free bytes on the models folder's file system. */
  available: number;
}

/** A pack found in the models folder. */
export interface InstalledModel {
  /** The pack's id, the name of its folder. */
  id: string;
  /** The model id its manifest names. */
  kind: string;
  bytes: number;
}

export interface ModelStatus {
  models: Descriptor[];
  /** Model id of the active pack; empty when none. */
  active: string;
  /** Id of the active pack; empty when none. */
  pack: string;
  /** Why the remembered pack failed its start-up check. */
  error: string;
  /** The build has a pack signing key, so packs can be verified. */
  configured: boolean;
  downloadable: string[];
  installed: InstalledModel[];
  version: string;
  /** Photos ready in a present source, and how many of them have a vector in the active space. */
  ready: number;
  indexed: number;
  downloads: Record<string, DownloadProgress>;
}

export interface Tag {
  name: string;
  source: string;
  confidence: number;
  text?: string;
  /** x, y, width and height as fractions of the photo (faces, cats and dogs). */
  box?: number[];
}

/** The tag settings: thresholds 0.05–1, scene labels 1–30, tagging during import. */
export interface TagOptions {
  classification: number;
  animal: number;
  face: number;
  text: number;
  maxLabels: number;
  auto: boolean;
}

export type TagSource = 'classification' | 'animal' | 'face' | 'text';
export type TagSupport = Record<TagSource, boolean>;

export interface TagSummary {
  name: string;
  source: string;
  count: number;
  confidence: number;
}

export interface TagFacet {
  name: string;
  count: number;
}

export type TextMode = 'ocr' | 'filename';

export interface TextMatch {
  id: string;
  name: string;
  snippet: string;
}

export interface TextPage {
  matches: TextMatch[];
  total: number;
  ocr: number;
}

/** What the viewer shows about one photo. */
export interface PhotoDetail extends Photo {
  tags?: Tag[];
}

/** Every operation of the service's interface by name, whether or not this build has it. */
export type KnownOperation =
  | 'LaunchPhoto' | 'Reveal' | 'SaveNotices' | 'Jobs' | 'Cancel' | 'Resume' | 'Sources' | 'ChooseFolder'
  | 'ChooseFiles' | 'Rescan' | 'Relink' | 'ForgetSource' | 'LocateOriginal' | 'CheckOriginal' | 'ClearLibrary'
  | 'Browse' | 'Models' | 'ImportModel' | 'DownloadModel' | 'UseModel' | 'RemoveModel' | 'Reindex'
  | 'Categories' | 'SaveCategory' | 'DeleteCategory' | 'ResetCategories' | 'ReorderCategories' | 'AddExample'
  | 'RemoveExample' | 'ImportCategories' | 'ExportCategories' | 'MatchPreview' | 'ChooseCategorizeSources'
  | 'RemoveCategorizePick' | 'PreviewCategorize' | 'StartCategorize' | 'ContinueCategorize' | 'CancelCategorize'
  | 'CategorizeRuns' | 'CategorizeReport' | 'CategorizeIssues' | 'Triage' | 'AssignUncategorized'
  | 'UndoTriageAssignment' | 'Detail' | 'Suggestions' | 'Assign' | 'Undo' | 'Albums' | 'SaveAlbum' | 'DeleteAlbum'
  | 'RemoveAlbumPhoto' | 'Search' | 'SearchPage' | 'SearchAlbum' | 'SaveSearchCategory' | 'Reference' | 'History'
  | 'DeleteHistory' | 'TagOptions' | 'SaveTagOptions' | 'TagSupport' | 'TagLibrary' | 'ClearTags' | 'TagSummary'
  | 'TagFacets' | 'SearchText' | 'Duplicates' | 'ReviewDuplicate' | 'UndoDuplicate' | 'ComparePhotos'
  | 'PreviewExport' | 'CopyExport' | 'Stats' | 'CategoryGallery' | 'Backup' | 'ExportLibrary' | 'ImportLibrary'
  | 'Cluster' | 'Nebula' | 'Terrain' | 'PhotoMap' | 'DesktopSearch' | 'SetDesktopSearch' | 'InstallDemoModel';

/** The operations this build registers, listed by the build from the program's own table.
 *  The element type makes an operation the page does not know by name a type error.
 *  Features built on any other operation stay hidden, so the page never offers a control
 *  that cannot work. */
const registered: ReadonlySet<KnownOperation> = new Set<KnownOperation>(operations);

export const PAGE_SIZE = 60;

export function createApi(bridge: Bridge, available: ReadonlySet<string> = registered) {
  // What the page always calls must be registered: a missing one is a type error here.
  const call = <T>(name: Operation, args: unknown[] = []) => bridge.call<T>(name, args);
  // Features that show only where `has` says the operation exists.
  const optional = <T>(name: KnownOperation, args: unknown[] = []) => bridge.call<T>(name, args);
  const list = async <T>(name: Operation, args: unknown[] = []) => (await call<T[] | null>(name, args)) ?? [];
  return {
    /** Whether the application offers operation NAME. */
    has: (name: KnownOperation) => available.has(name),
    /** The 20 newest jobs, newest first; the first is the current one. */
    jobs: () => list<Job>('Jobs'),
    /** Cancels the running job, whatever it is. */
    cancel: () => call<null>('Cancel'),
    /** A photo id handed over by a launch address, or empty text. */
    launchPhoto: () => call<string | null>('LaunchPhoto'),
    saveNotices: () => call<null>('SaveNotices'),
    backup: () => call<null>('Backup'),
    clearLibrary: () => call<null>('ClearLibrary'),

    sources: () => list<Root>('Sources'),
    /** Ask the user for a folder (or files) and import it; null when the dialog was cancelled. */
    chooseFolder: () => call<Job | null>('ChooseFolder'),
    chooseFiles: () => call<Job | null>('ChooseFiles'),
    /** Rescans one source, or every source for an empty id. */
    rescan: (sourceId: string) => call<Job>('Rescan', [sourceId]),
    relink: (sourceId: string) => call<Job>('Relink', [sourceId]),
    forgetSource: (sourceId: string) => call<null>('ForgetSource', [sourceId]),
    resume: (jobId: string) => call<Job>('Resume', [jobId]),

    browse: (filter: Filter) => call<Page>('Browse', [filter]),
    detail: (photoId: string) => optional<PhotoDetail>('Detail', [photoId]),
    reveal: (photoId: string) => call<null>('Reveal', [photoId]),
    locateOriginal: (photoId: string) => call<null>('LocateOriginal', [photoId]),
    /** The photo's launch address, for the clipboard. */
    checkOriginal: (photoId: string) => call<string>('CheckOriginal', [photoId]),
    assign: (photoId: string, categoryId: string) => optional<null>('Assign', [photoId, categoryId]),
    undo: () => optional<null>('Undo'),

    categories: () => list<Category>('Categories'),
    albums: () => list<Album>('Albums'),
    /** Saves an album from an explicit id list, or from FILTER when IDS is null. */
    saveAlbum: (name: string, filter: Filter, ids: string[] | null) => call<string>('SaveAlbum', [name, filter, ids]),
    deleteAlbum: (albumId: string) => call<null>('DeleteAlbum', [albumId]),
    removeAlbumPhoto: (albumId: string, photoId: string) => call<null>('RemoveAlbumPhoto', [albumId, photoId]),
    models: () => optional<ModelStatus>('Models'),
    /** Asks the user for a pack archive and installs it; null when the dialog was cancelled. */
    importModel: () => optional<Job | null>('ImportModel'),
    downloadModel: (modelId: string) => optional<Job>('DownloadModel', [modelId]),
    useModel: (packId: string) => optional<Job>('UseModel', [packId]),
    removeModel: (packId: string) => optional<null>('RemoveModel', [packId]),
    reindex: () => optional<Job>('Reindex'),
    tagOptions: () => optional<TagOptions>('TagOptions'),
    saveTagOptions: (options: TagOptions) => optional<null>('SaveTagOptions', [options]),
    tagSupport: () => optional<TagSupport>('TagSupport'),
    /** Tags what is due, or everything again with FORCE. */
    tagLibrary: (force: boolean) => optional<Job>('TagLibrary', [force]),
    clearTags: () => optional<null>('ClearTags'),
    tagSummary: async () => (await optional<TagSummary[] | null>('TagSummary')) ?? [],
    tagFacets: async (filter: Partial<Filter>, categorizedOnly: boolean, query: string) =>
      (await optional<TagFacet[] | null>('TagFacets', [filter, categorizedOnly, query])) ?? [],
    searchText: (query: string, mode: TextMode, filter: Partial<Filter>) =>
      optional<TextPage>('SearchText', [query, mode, filter]),
    /** Development builds only: installs the generated colour pack. */
    installDemoModel: () => optional<Job>('InstallDemoModel'),
  };
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi(defaultBridge);

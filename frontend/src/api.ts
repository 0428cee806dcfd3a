// Typed access to the `Library` operations the page uses. Views call these functions only;
// none of them talks to the bridge.

import { bridge as defaultBridge, type Bridge } from './bridge';
import { operations, type Operation } from '../generated/operations';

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

export type Sort = 'recent' | 'name' | 'distance';

/** The photo selection every list view sends: the name filter, tags, sort and page of the
 *  grid, and the run scope ("" for each without one). */
export interface Filter {
  category: string;
  album: string;
  name: string;
  tags: string[];
  allTags: boolean;
  sort: Sort;
  offset: number;
  limit: number;
  runId: string;
  outcome: string;
  runCategory: string;
}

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

/** Whether this session can offer photos to the desktop's search, and whether it does. */
export interface DesktopSearch {
  available: boolean;
  enabled: boolean;
}

export interface ModelStatus {
  models: Descriptor[];
  /** Model id of the active pack; empty when none. */
  active: string;
  /** Id of the active pack; empty when none. */
  pack: string;
  /** Why the remembered pack failed its start-up check. */
  error: string;
  /** The build's pack signing key or a publisher key added in Settings is usable, so packs can be verified. */
  configured: boolean;
  downloadable: string[];
  installed: InstalledModel[];
  version: string;
  /** Photos ready in a present source, and how many of them have a vector in the active space. */
  ready: number;
  indexed: number;
  downloads: Record<string, DownloadProgress>;
  /** Ids of the installed packs signed with the development key: generated colour packs. */
  demo: string[];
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
  /** The folder that holds the photo's file; only the detail names it. */
  folder?: string;
}

/** A keep or dismiss decision stored for a duplicate group. */
export interface DuplicateDecision {
  action: 'keep' | 'dismiss';
  /** The kept photo; only with "keep". */
  keeper?: string;
}

/** Near-identical photos found by a duplicate scan. */
export interface DuplicateGroup {
  /** Member ids, ascending; two or more. */
  photos: string[];
  /** Largest distance between any two members. */
  span: number;
  /** Binds a decision to exactly these photos with their current contents. */
  key: string;
  review?: DuplicateDecision;
}

/** A photo as the comparison shows it, with the folder that holds its file. */
export interface ComparePhoto {
  photo: Photo;
  folder: string;
}

/** One result: a category (or photo) and its distance. */
export interface Match {
  id: string;
  name: string;
  distance: number;
}

/** How many indexed photos a rule would catch: 40 bins of width 0.05 over the distance. */
export interface Histogram {
  bins: number[];
  included: number;
  total: number;
}

/** A nearby category and whether the photo meets its cutoff. */
export interface Suggestion extends Match {
  cutoff: number;
  eligible: boolean;
}

export type TriageQueue = 'pending' | 'unmatched' | 'manual' | 'failed' | 'unavailable';

export interface TriageCard {
  photo: Photo;
  state: TriageQueue;
  problem: string;
  suggestions: Suggestion[] | null;
  /** The photo has a vector in the active space: it waits for a categorization, not an index. */
  indexed?: boolean;
}

export interface TriagePage {
  cards: TriageCard[];
  counts: Partial<Record<TriageQueue, number>>;
  total: number;
  offset: number;
}

export interface CategoryCover {
  id: string;
  name: string;
  query: string;
  count: number;
  matches: number;
  cutoff: number;
  cover: string;
  coverAt: number;
}

export interface CategoryGallery {
  cards: CategoryCover[];
  totalCategories: number;
  totalPhotos: number;
  matchingPhotos: number;
}

/** A scene of the Visualize view: photos (cluster) or tag names (nebula) in 3-D. */
export interface ScenePoint {
  id: string;
  label: string;
  group: string;
  xyz: [number, number, number];
  weight: number;
}

export interface SceneEdge {
  a: number;
  b: number;
  weight: number;
}

export interface Scene {
  points: ScenePoint[];
  edges: SceneEdge[];
}

/** Photo counts over two camera values; bins and heights are row-major, width × height. */
export interface Terrain {
  width: number;
  height: number;
  samples: number;
  peak: number;
  bins: number[];
  heights: number[];
  xRange: [number, number];
  zRange: [number, number];
  cameras: string[] | null;
}

export interface MapFilter {
  categories: string[];
  cameras: string[];
  from: string;
  to: string;
  tag: string;
  hotspots: boolean;
}

export interface MapPhoto {
  id: string;
  name: string;
  /** The category's name, empty when uncategorized. */
  category: string;
  camera: string;
  date: string;
  lat: number;
  lon: number;
}

export interface Hotspot {
  lat: number;
  lon: number;
  /** Metres. */
  radius: number;
  count: number;
}

export interface PhotoMap {
  total: number;
  geolocated: number;
  photos: MapPhoto[];
  hotspots: Hotspot[];
  cameras: string[];
}

/** A region of the reference image in fractions of its size; all zero is the whole image. */
export interface Crop {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** One page of the current search. */
export interface SearchResults {
  id: string;
  matches: Match[];
  /** Matches within the cutoff (after the adaptive cut). */
  total: number;
  /** Photos ranked. */
  indexed: number;
  /** Distance of the last match within the cutoff; absent when there is none. */
  effective?: number;
  /** The model's default cutoff. */
  default: number;
}

/** A remembered search text. */
export interface HistoryEntry {
  id: string;
  text: string;
  at: number;
}

/** What an export will write, shown before the copy starts. */
export interface ExportPreview {
  /** The export folder: the chosen folder joined with "Ondalux Export". */
  destination: string;
  total: number;
  /** Selected photos that cannot be copied (unavailable or unreadable). */
  skipped: number;
  bytes: number;
  /** Photos per subfolder; the single key "." without grouping. */
  folders: Record<string, number>;
}

/** One batch of staged categorisation sources. */
export interface CategorizePick {
  id: string;
  /** The path when the batch is one source, else empty. */
  label: string;
  files: number;
  folders: number;
}

export interface RunPreview {
  id: string;
  total: number;
  indexed: number;
  unavailable: number;
  model: string;
  ruleCount: number;
  warnings: string[];
  filenames?: string[];
}

export interface RunSpec {
  id: string;
  model: string;
  revision: number;
  ruleCount: number;
  workers: number;
  sources: string[];
  warnings: string[];
  started: number;
}

export interface RunCounts {
  pending: number;
  categorized: number;
  unmatched: number;
  manual: number;
  failed: number;
  skipped: number;
}

export interface RunCategory {
  id: string;
  name: string;
  count: number;
}

export interface CategorizeReport {
  spec: RunSpec;
  job: Job;
  counts: RunCounts;
  categories: RunCategory[];
  canContinue: boolean;
  continuationProblem?: string;
}

export interface RunIssue {
  name: string;
  photoId: string;
  state: string;
  problem: string;
}

/** One labelled count of the statistics; ID names the category of a distribution entry. */
export interface Count {
  id?: string;
  label: string;
  count: number;
}

export interface Statistics {
  total: number;
  categorized: number;
  uncategorized: number;
  categories: number;
  tagged: number;
  sessions: number;
  distribution: Count[];
  tagSources: Count[];
  /** Twenty bins of match distances from 1.10 to 1.50. */
  histogram: number[];
  mean: number | null;
  median: number | null;
  recent: Job[];
}

/** What a library import wrote: photo entries, how many were not found, and the first names. */
export interface TransferResult {
  photos: number;
  missing: number;
  unresolved: string[] | null;
}

/** The operations only some builds register: the features built on them ask `has` first. */
export type OptionalOperation = 'InstallDemoModel';

/** The operations this build registers, listed by the build from the program's own table. */
const registered: ReadonlySet<string> = new Set<string>(operations);

export const PAGE_SIZE = 60;

export function createApi(bridge: Bridge, available: ReadonlySet<string> = registered) {
  // What the page always calls must be registered: a missing one is a type error here.
  const call = <T>(name: Operation, args: unknown[] = []) => bridge.call<T>(name, args);
  // Features that show only where `has` says the operation exists.
  const optional = <T>(name: OptionalOperation, args: unknown[] = []) => bridge.call<T>(name, args);
  const list = async <T>(name: Operation, args: unknown[] = []) => (await call<T[] | null>(name, args)) ?? [];
  return {
    /** Whether the application offers operation NAME. */
    has: (name: OptionalOperation) => available.has(name),
    /** The 20 newest jobs, newest first; the first is the current one. */
    jobs: () => list<Job>('Jobs'),
    /** Cancels the running job, whatever it is. */
    cancel: () => call<null>('Cancel'),
    /** A photo id handed over by a launch address, or empty text. */
    launchPhoto: () => call<string | null>('LaunchPhoto'),
    saveNotices: () => call<null>('SaveNotices'),
    /** Asks for a new file and backs the catalog up into it: its path, or null when cancelled. */
    backup: () => call<string | null>('Backup'),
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
    detail: async (photoId: string): Promise<PhotoDetail> => {
      const d = await call<{ photo: Photo; tags: Tag[] | null; folder: string }>('Detail', [photoId]);
      return { ...d.photo, tags: d.tags ?? [], folder: d.folder };
    },
    reveal: (photoId: string) => call<null>('Reveal', [photoId]),
    locateOriginal: (photoId: string) => call<null>('LocateOriginal', [photoId]),
    /** The photo's launch address, for the clipboard. */
    checkOriginal: (photoId: string) => call<string>('CheckOriginal', [photoId]),
    assign: (photoId: string, categoryId: string) => call<null>('Assign', [photoId, categoryId]),
    undo: () => call<null>('Undo'),

    categories: () => list<Category>('Categories'),
    saveCategory: (category: Category) => call<string>('SaveCategory', [category]),
    deleteCategory: (categoryId: string) => call<null>('DeleteCategory', [categoryId]),
    /** Deletes every category of IDS in one transaction: all of them, or none when one is gone. */
    deleteCategories: (categoryIds: string[]) => call<null>('DeleteCategories', [categoryIds]),
    resetCategories: () => call<null>('ResetCategories'),
    reorderCategories: (ids: string[]) => call<null>('ReorderCategories', [ids]),
    /** Asks the user for an image and stores it as an example of the category. */
    addExample: (categoryId: string) => call<null>('AddExample', [categoryId]),
    removeExample: (exampleId: string) => call<null>('RemoveExample', [exampleId]),
    /** Asks the user for a YAML file; the number of categories added (0 when cancelled). */
    importCategories: (siglip: boolean) => call<number>('ImportCategories', [siglip]),
    exportCategories: (siglip: boolean) => call<null>('ExportCategories', [siglip]),
    /** The histogram of the category's rule, unsaved edits included, over the indexed photos. */
    matchPreview: (category: Category) => call<Histogram>('MatchPreview', [category]),
    categoryGallery: (query: string, sort: string, tags: string[], allTags: boolean) =>
      call<CategoryGallery>('CategoryGallery', [query, sort, tags, allTags]),
    triage: (filter: Filter, queue: string, focus: string) => call<TriagePage>('Triage', [filter, queue, focus]),
    assignUncategorized: (photoId: string, categoryId: string) =>
      call<null>('AssignUncategorized', [photoId, categoryId]),
    undoTriageAssignment: (photoId: string) => call<null>('UndoTriageAssignment', [photoId]),
    /** The three nearest categories of the photo in the active model's space. */
    suggestions: async (photoId: string) => (await call<Match[] | null>('Suggestions', [photoId])) ?? [],
    albums: () => list<Album>('Albums'),
    /** Saves an album from an explicit id list, or from FILTER when IDS is null. */
    saveAlbum: (name: string, filter: Filter, ids: string[] | null) => call<string>('SaveAlbum', [name, filter, ids]),
    deleteAlbum: (albumId: string) => call<null>('DeleteAlbum', [albumId]),
    removeAlbumPhoto: (albumId: string, photoId: string) => call<null>('RemoveAlbumPhoto', [albumId, photoId]),
    models: () => call<ModelStatus>('Models'),
    /** Asks the user for a pack archive and installs it; null when the dialog was cancelled. */
    importModel: () => call<Job | null>('ImportModel'),
    downloadModel: (modelId: string) => call<Job>('DownloadModel', [modelId]),
    useModel: (packId: string) => call<Job>('UseModel', [packId]),
    removeModel: (packId: string) => call<null>('RemoveModel', [packId]),
    reindex: () => call<Job>('Reindex'),
    /** The publisher keys added in Settings (base64 texts); the build's own key is not listed. */
    packKeys: async () => (await call<string[] | null>('PackKeys')) ?? [],
    /** Trusts the Ed25519 public key KEY (base64) for packs; fails with "invalid publisher key". */
    addPackKey: (key: string) => call<null>('AddPackKey', [key]),
    removePackKey: (key: string) => call<null>('RemovePackKey', [key]),
    /** The duplicate groups of the photos in CATEGORY ("" for the whole library) at PRESET. */
    duplicates: (category: string, preset: number) => list<DuplicateGroup>('Duplicates', [{ category }, preset]),
    reviewDuplicate: (key: string, photoIds: string[], action: 'keep' | 'dismiss', keeper: string) =>
      call<null>('ReviewDuplicate', [key, photoIds, action, keeper]),
    undoDuplicate: (key: string) => call<null>('UndoDuplicate', [key]),
    /** Both photos in the order asked, each with its folder. */
    comparePhotos: (first: string, second: string) => call<ComparePhoto[]>('ComparePhotos', [[first, second]]),
    /** Development builds only: installs the generated colour pack. */
    installDemoModel: () => optional<Job>('InstallDemoModel'),
    tagOptions: () => call<TagOptions>('TagOptions'),
    saveTagOptions: (options: TagOptions) => call<null>('SaveTagOptions', [options]),
    tagSupport: () => call<TagSupport>('TagSupport'),
    /** Tags what is due, or everything again with FORCE. */
    tagLibrary: (force: boolean) => call<Job>('TagLibrary', [force]),
    clearTags: () => call<null>('ClearTags'),
    tagSummary: async () => (await call<TagSummary[] | null>('TagSummary')) ?? [],
    tagFacets: async (filter: Partial<Filter>, categorizedOnly: boolean, query: string) =>
      (await call<TagFacet[] | null>('TagFacets', [filter, categorizedOnly, query])) ?? [],
    searchText: (query: string, mode: TextMode, filter: Partial<Filter>) =>
      call<TextPage>('SearchText', [query, mode, filter]),
    stats: () => call<Statistics>('Stats'),
    /**
     * Asks for a parent folder and an archive file and writes the library's organisation: the
     * archive's path, or null when a dialog was cancelled.
     */
    exportLibrary: () => call<string | null>('ExportLibrary'),
    /** Asks for an archive and the photos' parent folder; an empty result when cancelled. */
    importLibrary: () => call<TransferResult>('ImportLibrary'),

    /** Asks for a folder or photos to stage for categorisation; null when cancelled. */
    chooseCategorizeSources: (kind: 'folder' | 'files') =>
      call<CategorizePick | null>('ChooseCategorizeSources', [kind]),
    removeCategorizePick: (pickId: string) => call<null>('RemoveCategorizePick', [pickId]),
    previewCategorize: (pickIds: string[], sourceIds: string[], albumIds: string[]) =>
      call<RunPreview>('PreviewCategorize', [pickIds, sourceIds, albumIds]),
    startCategorize: (previewId: string, workers: number) => call<Job>('StartCategorize', [previewId, workers]),
    continueCategorize: (runId: string, action: 'resume' | 'retry' | 'retry-skipped') =>
      call<Job>('ContinueCategorize', [runId, action]),
    cancelCategorize: (runId: string) => call<boolean>('CancelCategorize', [runId]),
    categorizeRuns: async () => (await call<Job[] | null>('CategorizeRuns')) ?? [],
    categorizeReport: (runId: string) => call<CategorizeReport>('CategorizeReport', [runId]),
    categorizeIssues: async (runId: string, kind: 'failed' | 'skipped', offset: number) =>
      (await call<RunIssue[] | null>('CategorizeIssues', [runId, kind, offset])) ?? [],

    /** Asks for a parent folder and prepares copying the photos FILTER selects (only IDS of them
     *  when given), one subfolder per category with GROUP; null when the dialog was cancelled. */
    previewExport: (filter: Filter, ids: string[] | null, group: boolean) =>
      call<ExportPreview | null>('PreviewExport', [filter, ids, group]),
    /** Starts copying the last preview. */
    copyExport: () => call<Job>('CopyExport'),

    /** Ranks the library against TEXT and (with USE_REFERENCE) the cropped reference image. */
    search: (text: string, useReference: boolean, crop: Crop, filter: Pick<Filter, 'category'>) =>
      call<SearchResults>('Search', [text, useReference, crop, filter]),
    searchPage: (searchId: string, cutoff: number, adaptive: boolean, offset: number) =>
      call<SearchResults>('SearchPage', [searchId, cutoff, adaptive, offset]),
    searchAlbum: (searchId: string, name: string, cutoff: number, adaptive: boolean) =>
      call<string>('SearchAlbum', [searchId, name, cutoff, adaptive]),
    saveSearchCategory: (searchId: string, name: string, description: string, cutoff: number) =>
      call<string>('SaveSearchCategory', [searchId, name, description, cutoff]),
    /** Asks the user for a reference image; its file name, or empty text when cancelled. */
    chooseReference: () => call<string>('Reference'),
    history: async () => (await call<HistoryEntry[] | null>('History')) ?? [],
    /** Deletes one remembered search, or all of them for an empty id. */
    deleteHistory: (entryId: string) => call<null>('DeleteHistory', [entryId]),

    /** The 3-D similarity scene of the photos FILTER selects (only its category is used). */
    cluster: (filter: { category: string }) => call<Scene>('Cluster', [filter]),
    /** The tag co-occurrence scene over SOURCES (all when empty). */
    nebula: (sources: string[], minPhotos: number, minShared: number) =>
      call<Scene>('Nebula', [sources, minPhotos, minShared]),
    terrain: (x: string, z: string, width: number) => call<Terrain>('Terrain', [x, z, width]),
    photoMap: (filter: MapFilter) => call<PhotoMap>('PhotoMap', [filter]),
    desktopSearch: () => call<DesktopSearch>('DesktopSearch'),
    setDesktopSearch: (enabled: boolean) => call<null>('SetDesktopSearch', [enabled]),
  };
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi(defaultBridge);

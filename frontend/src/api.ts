// Typed access to the `Library` operations the page uses. Views call these functions only;
// none of them talks to the bridge.

import { bridge as defaultBridge, type Bridge } from './bridge';
import {
  operations,
  type Operation,
  type OperationSignatures,
  type OptionalOperation,
  type Category,
  type Crop,
  type Filter,
  type MapFilter,
  type Photo,
  type Tag,
  type TagOptions,
  type TextMode,
} from '../generated/operations';

// The records and every operation's signature come from the program's operation table.
export type * from '../generated/operations';

/** What the viewer shows about one photo. */
export interface PhotoDetail extends Photo {
  tags?: Tag[];
  /** The folder that holds the photo's file; only the detail names it. */
  folder?: string;
}

type Args<N extends keyof OperationSignatures> = OperationSignatures[N]['args'];
type Result<N extends keyof OperationSignatures> = OperationSignatures[N]['result'];

/** The operations this build registers, listed by the build from the program's own table. */
const registered: ReadonlySet<string> = new Set<string>(operations);

export const PAGE_SIZE = 60;

export function createApi(bridge: Bridge, available: ReadonlySet<string> = registered) {
  // What the page always calls must be registered, with the arguments and result the table
  // declares: a missing operation or a wrong type is a type error here.
  const call = <N extends Operation>(name: N, ...args: Args<N>) => bridge.call<Result<N>>(name, args);
  // Features that show only where `has` says the operation exists.
  const optional = <N extends OptionalOperation>(name: N, ...args: Args<N>) => bridge.call<Result<N>>(name, args);
  // A list the program may send as null when it is empty.
  const list = async <N extends Operation>(name: N, ...args: Args<N>) => (await call(name, ...args)) ?? [];
  return {
    /** Whether the application offers operation NAME. */
    has: (name: OptionalOperation) => available.has(name),
    /** The 20 newest jobs, newest first; the first is the current one. */
    jobs: () => list('Jobs'),
    /** Cancels the running job, whatever it is. */
    cancel: () => call('Cancel'),
    /** A photo id handed over by a launch address, or empty text. */
    launchPhoto: () => call('LaunchPhoto'),
    saveNotices: () => call('SaveNotices'),
    /** Asks for a new file and backs the catalog up into it: its path, or null when cancelled. */
    backup: () => call('Backup'),
    clearLibrary: () => call('ClearLibrary'),

    sources: () => list('Sources'),
    /** Ask the user for a folder (or files) and import it; null when the dialog was cancelled. */
    chooseFolder: () => call('ChooseFolder'),
    chooseFiles: () => call('ChooseFiles'),
    /** Rescans one source, or every source for an empty id. */
    rescan: (sourceId: string) => call('Rescan', sourceId),
    relink: (sourceId: string) => call('Relink', sourceId),
    forgetSource: (sourceId: string) => call('ForgetSource', sourceId),
    resume: (jobId: string) => call('Resume', jobId),

    browse: (filter: Filter) => call('Browse', filter),
    /** Where each capture year starts in FILTER's date-sorted list, and how many photos have no date. */
    timeline: (filter: Filter) => call('Timeline', filter),
    detail: async (photoId: string): Promise<PhotoDetail> => {
      const d = await call('Detail', photoId);
      return { ...d.photo, tags: d.tags ?? [], folder: d.folder };
    },
    reveal: (photoId: string) => call('Reveal', photoId),
    locateOriginal: (photoId: string) => call('LocateOriginal', photoId),
    /** The photo's launch address, for the clipboard. */
    checkOriginal: (photoId: string) => call('CheckOriginal', photoId),
    assign: (photoId: string, categoryId: string) => call('Assign', photoId, categoryId),
    /** Assigns every photo of IDS (at most 20,000) by hand in one step; one `undo` reverts them all. */
    assignMany: (photoIds: string[], categoryId: string) => call('AssignMany', photoIds, categoryId),
    undo: () => call('Undo'),

    categories: () => list('Categories'),
    saveCategory: (category: Category) => call('SaveCategory', category),
    deleteCategory: (categoryId: string) => call('DeleteCategory', categoryId),
    /** Deletes every category of IDS in one transaction: all of them, or none when one is gone. */
    deleteCategories: (categoryIds: string[]) => call('DeleteCategories', categoryIds),
    resetCategories: () => call('ResetCategories'),
    reorderCategories: (ids: string[]) => call('ReorderCategories', ids),
    /** Asks the user for an image and stores it as an example of the category. */
    addExample: (categoryId: string) => call('AddExample', categoryId),
    removeExample: (exampleId: string) => call('RemoveExample', exampleId),
    /** Asks the user for a YAML file; the number of categories added (0 when cancelled). */
    importCategories: (siglip: boolean) => call('ImportCategories', siglip),
    exportCategories: (siglip: boolean) => call('ExportCategories', siglip),
    /** The histogram of the category's rule, unsaved edits included, over the indexed photos. */
    matchPreview: (category: Category) => call('MatchPreview', category),
    categoryGallery: (query: string, sort: string, tags: string[], allTags: boolean) =>
      call('CategoryGallery', query, sort, tags, allTags),
    triage: (filter: Filter, queue: string, focus: string) => call('Triage', filter, queue, focus),
    assignUncategorized: (photoId: string, categoryId: string) => call('AssignUncategorized', photoId, categoryId),
    undoTriageAssignment: (photoId: string) => call('UndoTriageAssignment', photoId),
    /** The three nearest categories of the photo in the active model's space. */
    suggestions: (photoId: string) => list('Suggestions', photoId),
    albums: () => list('Albums'),
    /** Saves an album from an explicit id list, or from FILTER when IDS is null. */
    saveAlbum: (name: string, filter: Filter, ids: string[] | null) => call('SaveAlbum', name, filter, ids),
    deleteAlbum: (albumId: string) => call('DeleteAlbum', albumId),
    removeAlbumPhoto: (albumId: string, photoId: string) => call('RemoveAlbumPhoto', albumId, photoId),
    models: () => call('Models'),
    /** Asks the user for a pack archive and installs it; null when the dialog was cancelled. */
    importModel: () => call('ImportModel'),
    downloadModel: (modelId: string) => call('DownloadModel', modelId),
    useModel: (packId: string) => call('UseModel', packId),
    removeModel: (packId: string) => call('RemoveModel', packId),
    reindex: () => call('Reindex'),
    /** The publisher keys added in Settings (base64 texts); the build's own key is not listed. */
    packKeys: () => list('PackKeys'),
    /** Trusts the Ed25519 public key KEY (base64) for packs; fails with "invalid publisher key". */
    addPackKey: (key: string) => call('AddPackKey', key),
    removePackKey: (key: string) => call('RemovePackKey', key),
    /** The duplicate groups of the photos in CATEGORY ("" for the whole library) at PRESET. */
    duplicates: (category: string, preset: number) => list('Duplicates', { category }, preset),
    reviewDuplicate: (key: string, photoIds: string[], action: 'keep' | 'dismiss', keeper: string) =>
      call('ReviewDuplicate', key, photoIds, action, keeper),
    undoDuplicate: (key: string) => call('UndoDuplicate', key),
    /** Both photos in the order asked, each with its folder. */
    comparePhotos: (first: string, second: string) => call('ComparePhotos', [first, second]),
    /** Development builds only: installs the generated colour pack. */
    installDemoModel: () => optional('InstallDemoModel'),
    tagOptions: () => call('TagOptions'),
    saveTagOptions: (options: TagOptions) => call('SaveTagOptions', options),
    tagSupport: () => call('TagSupport'),
    /** Tags what is due, or everything again with FORCE. */
    tagLibrary: (force: boolean) => call('TagLibrary', force),
    clearTags: () => call('ClearTags'),
    tagSummary: () => list('TagSummary'),
    tagFacets: (filter: Partial<Filter>, categorizedOnly: boolean, query: string) =>
      list('TagFacets', filter, categorizedOnly, query),
    searchText: (query: string, mode: TextMode, filter: Partial<Filter>) => call('SearchText', query, mode, filter),
    stats: () => call('Stats'),
    /**
     * Asks for a parent folder and an archive file and writes the library's organisation: the
     * archive's path, or null when a dialog was cancelled.
     */
    exportLibrary: () => call('ExportLibrary'),
    /** Asks for an archive and the photos' parent folder; an empty result when cancelled. */
    importLibrary: () => call('ImportLibrary'),

    /** Asks for a folder or photos to stage for categorisation; null when cancelled. */
    chooseCategorizeSources: (kind: 'folder' | 'files') => call('ChooseCategorizeSources', kind),
    removeCategorizePick: (pickId: string) => call('RemoveCategorizePick', pickId),
    previewCategorize: (pickIds: string[], sourceIds: string[], albumIds: string[]) =>
      call('PreviewCategorize', pickIds, sourceIds, albumIds),
    startCategorize: (previewId: string, workers: number) => call('StartCategorize', previewId, workers),
    continueCategorize: (runId: string, action: 'resume' | 'retry' | 'retry-skipped') =>
      call('ContinueCategorize', runId, action),
    cancelCategorize: (runId: string) => call('CancelCategorize', runId),
    categorizeRuns: () => list('CategorizeRuns'),
    categorizeReport: (runId: string) => call('CategorizeReport', runId),
    categorizeIssues: (runId: string, kind: 'failed' | 'skipped', offset: number) =>
      list('CategorizeIssues', runId, kind, offset),

    /** Asks for a parent folder and prepares copying the photos FILTER selects (only IDS of them
     *  when given), one subfolder per category with GROUP; null when the dialog was cancelled. */
    previewExport: (filter: Filter, ids: string[] | null, group: boolean) => call('PreviewExport', filter, ids, group),
    /** Starts copying the last preview. */
    copyExport: () => call('CopyExport'),

    /** Ranks the library against TEXT and (with USE_REFERENCE) the cropped reference image. */
    search: (text: string, useReference: boolean, crop: Crop, filter: Pick<Filter, 'category'>) =>
      call('Search', text, useReference, crop, filter),
    searchPage: (searchId: string, cutoff: number, adaptive: boolean, offset: number) =>
      call('SearchPage', searchId, cutoff, adaptive, offset),
    searchAlbum: (searchId: string, name: string, cutoff: number, adaptive: boolean) =>
      call('SearchAlbum', searchId, name, cutoff, adaptive),
    saveSearchCategory: (searchId: string, name: string, description: string, cutoff: number) =>
      call('SaveSearchCategory', searchId, name, description, cutoff),
    /** Asks the user for a reference image; its file name, or empty text when cancelled. */
    chooseReference: () => call('Reference'),
    history: () => list('History'),
    /** Deletes one remembered search, or all of them for an empty id. */
    deleteHistory: (entryId: string) => call('DeleteHistory', entryId),

    /** The 3-D similarity scene of the photos FILTER selects (only its category is used). */
    cluster: (filter: { category: string }) => call('Cluster', filter),
    /** The tag co-occurrence scene over SOURCES (all when empty). */
    nebula: (sources: string[], minPhotos: number, minShared: number) => call('Nebula', sources, minPhotos, minShared),
    terrain: (x: string, z: string, width: number) => call('Terrain', x, z, width),
    photoMap: (filter: MapFilter) => call('PhotoMap', filter),
    desktopSearch: () => call('DesktopSearch'),
    setDesktopSearch: (enabled: boolean) => call('SetDesktopSearch', enabled),
  };
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi(defaultBridge);

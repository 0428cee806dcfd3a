// Display preferences kept in the webview's local storage under "ondalux-NAME". A stored value
// outside its bounds, or unreadable, gives the default.

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface Gallery {
  thumb: number;
  captions: boolean;
  distance: boolean;
}

export const THUMB_MIN = 92;
export const THUMB_MAX = 240;
export const defaultGallery: Gallery = { thumb: 148, captions: true, distance: false };

function storage(): StorageLike | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function read(store: StorageLike | undefined, name: string): string | null {
  try {
    return store?.getItem(`ondalux-${name}`) ?? null;
  } catch {
    return null;
  }
}

function write(store: StorageLike | undefined, name: string, value: string): void {
  try {
    store?.setItem(`ondalux-${name}`, value);
  } catch {
    // A full or refused storage only loses the preference.
  }
}

/** The stored gallery preferences, field by field falling back to the defaults. */
export function loadGallery(store = storage()): Gallery {
  let parsed: unknown;
  try {
    parsed = JSON.parse(read(store, 'gallery') ?? 'null');
  } catch {
    parsed = null;
  }
  const g = (parsed && typeof parsed === 'object' ? parsed : {}) as Record<string, unknown>;
  const thumb =
    typeof g.thumb === 'number' && Number.isFinite(g.thumb) && g.thumb >= THUMB_MIN && g.thumb <= THUMB_MAX
      ? Math.round(g.thumb)
      : defaultGallery.thumb;
  return {
    thumb,
    captions: typeof g.captions === 'boolean' ? g.captions : defaultGallery.captions,
    distance: typeof g.distance === 'boolean' ? g.distance : defaultGallery.distance,
  };
}

export function saveGallery(gallery: Gallery, store = storage()): void {
  write(store, 'gallery', JSON.stringify(gallery));
}

/** A stored number preference that must be one of ALLOWED; FALLBACK otherwise. */
export function loadChoice(name: string, allowed: readonly number[], fallback: number, store = storage()): number {
  const raw = read(store, name);
  if (raw === null || !/^\d+$/.test(raw.trim())) return fallback;
  const n = Number(raw);
  return allowed.includes(n) ? n : fallback;
}

export function saveChoice(name: string, value: number, store = storage()): void {
  write(store, name, String(value));
}

export const tagsPerPage = { name: 'tags-per-page', allowed: [25, 50, 100, 200], fallback: 50 } as const;
export const preparationWorkers = { name: 'preparation-workers', allowed: [1, 2, 4, 8], fallback: 2 } as const;

/** Whether the user hid the model set-up banner. */
export function modelSetupDismissed(store = storage()): boolean {
  return read(store, 'model-setup') === 'dismissed';
}

export function dismissModelSetup(store = storage()): void {
  write(store, 'model-setup', 'dismissed');
}

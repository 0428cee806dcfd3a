// Display preferences kept in the webview's local storage under "ondalux-NAME". A stored value
// outside its bounds, or unreadable, gives the default.

import { localStore, readItem, writeItem, type StorageLike } from './storage';

export type { StorageLike };

export interface Gallery {
  thumb: number;
  captions: boolean;
  distance: boolean;
}

export const THUMB_MIN = 92;
export const THUMB_MAX = 240;
export const defaultGallery: Gallery = { thumb: 148, captions: true, distance: false };

const storage = localStore;
const read = (store: StorageLike | undefined, name: string) => readItem(store, `ondalux-${name}`);
const write = (store: StorageLike | undefined, name: string, value: string) =>
  writeItem(store, `ondalux-${name}`, value);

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

/** Whether the user hid the model set-up banner with "Later". */
export function modelSetupDismissed(store = storage()): boolean {
  return read(store, 'model-setup') === 'dismissed';
}

export function dismissModelSetup(store = storage()): void {
  write(store, 'model-setup', 'dismissed');
}

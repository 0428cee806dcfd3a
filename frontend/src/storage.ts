// The one way the page keeps a value in the webview's storage: a storage that is missing,
// full or refused only loses the value, never breaks the page.

import { useCallback, useState } from 'react';

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Preferences that outlive the page. */
export function localStore(): StorageLike | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

/** What lasts as long as the page's session. */
export function sessionStore(): StorageLike | undefined {
  try {
    return globalThis.sessionStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export function readItem(store: StorageLike | undefined, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeItem(store: StorageLike | undefined, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // Only the stored value is lost.
  }
}

/**
 * State kept under KEY: DECODE reads the stored text (null when there is none) and gives the
 * default for anything it does not accept; each new value is written back with ENCODE.
 */
export function useStored<T>(
  key: string,
  decode: (text: string | null) => T,
  encode: (value: T) => string = String,
  store: () => StorageLike | undefined = localStore,
): [T, (value: T) => void] {
  const [value, setValue] = useState(() => decode(readItem(store(), key)));
  const set = useCallback(
    (next: T) => {
      setValue(next);
      writeItem(store(), key, encode(next));
    },
    [key, encode, store],
  );
  return [value, set];
}

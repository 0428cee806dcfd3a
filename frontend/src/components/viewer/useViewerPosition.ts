// Where the viewer is in the list it was opened from: the photo at that position, loading the
// page that holds it when it lies beyond the loaded one, and the arrow keys that move it.

import { useCallback, useEffect, useState } from 'react';

import type { Photo } from '../../api';
import { messageOf } from '../../errors';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import type { ViewerList } from '../../shell/context';

/** Whether a key pressed on TARGET belongs to a field that reads keys itself. */
export function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.matches('input, textarea, select, [contenteditable="true"], [role="listbox"], [role="listbox"] *');
}

export function useViewerPosition(list: ViewerList, startIndex: number, setError: (message: string) => void) {
  const [page, setPage] = useState({ photos: list.photos, offset: list.offset });
  const [position, setPosition] = useState(list.offset + startIndex);
  const paging = useLatestRequest();

  const local = position - page.offset;
  const record: Photo | undefined = page.photos[local];
  const total = Math.max(list.total, page.offset + page.photos.length);

  // Moving past the loaded page loads the page that holds the wanted photo.
  useEffect(() => {
    if (record || !list.load) return;
    const current = paging.begin();
    const offset = Math.floor(position / list.limit) * list.limit;
    list.load(offset).then(
      (photos) => current() && setPage({ photos, offset }),
      (e) => current() && setError(messageOf(e)),
    );
  }, [record, position, list, paging, setError]);

  const move = useCallback(
    (step: number) => {
      setError('');
      setPosition((p) => Math.min(Math.max(0, p + step), total - 1));
    },
    [total, setError],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (inTextField(e.target) || e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.key === 'ArrowLeft') {
        e.preventDefault();
        move(-1);
      } else if (e.key === 'ArrowRight') {
        e.preventDefault();
        move(1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [move]);

  return { record, position, total, move };
}

// A photo's square thumbnail wherever photos are listed. Photos without a stored thumbnail
// (files that could not be read, placeholders restored without their file) show a drawn
// placeholder instead, and nothing is requested for them.

import { ImageOff } from 'lucide-react';
import { useCallback, useRef, type ReactNode } from 'react';

import type { Photo } from '../api';
import { mediaUrl } from '../media';

export const UNREADABLE_LABEL = "Can't read this file";

const withoutThumbnail = new Set(['unreadable', 'unavailable']);

/** Whether the catalog keeps a thumbnail (and so a preview) for PHOTO. */
export function hasThumbnail(photo: Pick<Photo, 'status'>): boolean {
  return !withoutThumbnail.has(photo.status);
}

/** What the user is told about a photo without a thumbnail. */
export function problemOf(photo: Pick<Photo, 'problem'>): string {
  return photo.problem || 'The original file is not available.';
}

/**
 * A ref for a thumbnail that stops its download when the tile goes away. The browser goes on
 * fetching an image that has left the page, and with a few connections per server those loads
 * would queue ahead of the tiles shown next (and ask for photos that may be gone by then).
 */
function useDroppedWhenRemoved() {
  const shown = useRef<HTMLImageElement | null>(null);
  return useCallback((img: HTMLImageElement | null) => {
    if (img) {
      shown.current = img;
    } else {
      shown.current?.removeAttribute('src');
      shown.current = null;
    }
  }, []);
}

export function PhotoThumb({
  photo,
  eager = false,
  children,
}: {
  photo: Photo;
  eager?: boolean;
  children?: ReactNode;
}) {
  const ref = useDroppedWhenRemoved();
  return (
    <div className="thumb">
      {hasThumbnail(photo) ? (
        <img
          ref={ref}
          src={mediaUrl('thumb', photo.id)}
          alt=""
          loading={eager ? 'eager' : 'lazy'}
          decoding="async"
          draggable={false}
        />
      ) : (
        <div className="thumb-placeholder" title={problemOf(photo)}>
          <ImageOff size={24} aria-hidden="true" />
          <span>{UNREADABLE_LABEL}</span>
        </div>
      )}
      {children}
    </div>
  );
}

// A photo's square thumbnail wherever photos are listed. Photos without a stored thumbnail
// (files that could not be read, placeholders restored without their file) show a drawn
// placeholder instead, and nothing is requested for them.

import { ImageOff } from 'lucide-react';
import type { ReactNode } from 'react';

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

export function PhotoThumb({ photo, eager = false, children }: { photo: Photo; eager?: boolean; children?: ReactNode }) {
  return (
    <div className="thumb">
      {hasThumbnail(photo) ? (
        <img src={mediaUrl('thumb', photo.id)} alt="" loading={eager ? 'eager' : 'lazy'} decoding="async" draggable={false} />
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

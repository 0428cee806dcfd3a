// Addresses of the application's images: the stored thumbnail, the viewer's preview and its
// full-resolution rendition.

import { mediaURL } from './bridge';

export type MediaKind = 'thumb' | 'preview' | 'full' | 'reference';

/** The `/media/` address of photo ID's image of KIND (signed in browser mode); the one place
 * such an address is made. */
export function mediaUrl(kind: MediaKind, id: string): string {
  return mediaURL(`/media/${kind}/${encodeURIComponent(id)}`);
}

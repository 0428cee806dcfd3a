// Addresses of the application's images: the stored thumbnail and the viewer's preview.

export type MediaKind = 'thumb' | 'preview';

/** The `/media/` address of photo ID's image of KIND; the one place such an address is made. */
export function mediaUrl(kind: MediaKind, id: string): string {
  return `/media/${kind}/${encodeURIComponent(id)}`;
}

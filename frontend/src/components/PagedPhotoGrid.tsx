// One page of a photo list with its pager; a photo opens in the viewer, which moves on across
// the pages through LOAD.

import type { ReactNode } from 'react';

import type { Photo } from '../api';
import { PAGE_SIZE } from '../api';
import { useShell } from '../shell/context';
import { Pager } from './Pager';
import { PhotoGrid, type TileAction } from './PhotoGrid';

export function PagedPhotoGrid({
  photos,
  offset,
  total,
  label,
  alwaysDistance,
  action,
  load,
  onMove,
  heading,
}: {
  photos: Photo[];
  /** Offset of PHOTOS within the whole list. */
  offset: number;
  total: number;
  label: string;
  alwaysDistance?: boolean;
  action?: TileAction;
  /** The page of the list starting at OFFSET. */
  load: (offset: number) => Promise<Photo[]>;
  onMove: (offset: number) => void;
  /** A full-width row before the tile at INDEX of PHOTOS, or null. */
  heading?: (index: number) => ReactNode;
}) {
  const { gallery, openViewer } = useShell();
  return (
    <>
      <PhotoGrid
        photos={photos}
        gallery={gallery}
        alwaysDistance={alwaysDistance}
        label={label}
        onOpen={(index, tile) => openViewer({ photos, offset, total, limit: PAGE_SIZE, load }, index, tile)}
        action={action}
        heading={heading}
      />
      <Pager offset={offset} total={total} limit={PAGE_SIZE} onMove={onMove} />
    </>
  );
}

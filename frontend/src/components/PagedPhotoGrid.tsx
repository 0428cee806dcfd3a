// One page of a photo list with its pager and its selection; a photo opens in the viewer,
// which moves on across the pages through LOAD.

import type { ReactNode } from 'react';

import type { Album, Filter, Photo } from '../api';
import { PAGE_SIZE } from '../api';
import { useShell } from '../shell/context';
import { Pager } from './Pager';
import { PhotoGrid, type TileAction } from './PhotoGrid';
import { SelectionBar } from './selection/SelectionBar';
import { useSelection } from './selection/useSelection';

/** What names a list made from FILTER: the filter without its page. */
function keyOf(filter: Filter): string {
  const { offset: _offset, limit: _limit, ...rest } = filter;
  return JSON.stringify(rest);
}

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
  filter,
  listKey,
  album,
  groupExport = true,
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
  /** The filter the list is, when it is one (Ctrl+A then stands for it). */
  filter?: Filter;
  /** Names a list that is no filter (a search): another key starts another selection. */
  listKey?: string;
  /** The album shown: the selection can leave it. */
  album?: Album;
  /** Whether exporting the selection gives each category its own folder. */
  groupExport?: boolean;
}) {
  const { gallery, openViewer, api } = useShell();
  const selection = useSelection(
    { key: listKey ?? (filter ? keyOf(filter) : label), photos, offset, total, load, filter },
    api,
  );
  return (
    <>
      <SelectionBar selection={selection} album={album} group={groupExport} />
      <PhotoGrid
        photos={photos}
        gallery={gallery}
        alwaysDistance={alwaysDistance}
        label={label}
        onOpen={(index, tile) => openViewer({ photos, offset, total, limit: PAGE_SIZE, load }, index, tile)}
        action={action}
        heading={heading}
        selection={selection.tile}
      />
      <Pager offset={offset} total={total} limit={PAGE_SIZE} onMove={onMove} />
    </>
  );
}

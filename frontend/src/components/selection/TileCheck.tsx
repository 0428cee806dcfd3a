// The check mark in a tile's corner: the way to start a selection with a plain click.

import { Check } from 'lucide-react';

import type { Photo } from '../../api';
import type { TileSelection } from './useSelection';

export function TileCheck({ photo, index, selection }: { photo: Photo; index: number; selection: TileSelection }) {
  const checked = selection.isSelected(photo.id);
  return (
    <button
      type="button"
      role="checkbox"
      className="tile-check"
      aria-checked={checked}
      aria-label={`Select ${photo.name}`}
      // The grid is one Tab stop; Space on the focused tile does the same.
      tabIndex={-1}
      onClick={(e) => (e.shiftKey ? selection.click(index, e) : selection.toggle(index))}
    >
      <Check size={14} aria-hidden="true" />
    </button>
  );
}

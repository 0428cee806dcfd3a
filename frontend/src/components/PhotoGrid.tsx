// The photo grid every list view shares: square tiles of the preferred size, keyboard
// focus, a tile action (e.g. removing it from an album) and, where the list offers one, the
// selection (a check mark on each tile, Ctrl/Cmd+click, Shift+click, Space).

import { Fragment, useEffect, useRef, useState, type ReactNode } from 'react';

import type { Photo } from '../api';
import type { Gallery } from '../prefs';
import { PhotoThumb } from './PhotoThumb';
import { TileCheck } from './selection/TileCheck';
import type { TileSelection } from './selection/useSelection';

export interface TileAction {
  label: string;
  icon: ReactNode;
  run: (photo: Photo) => void;
  disabled?: boolean;
}

// The first rows load at once; the browser's lazy loading waits for layout, which delays the
// first thumbnails.
const EAGER_TILES = 24;

function columnsOf(el: HTMLElement | null): number {
  if (!el) return 1;
  const cols = getComputedStyle(el).gridTemplateColumns.split(' ').filter(Boolean).length;
  return Math.max(1, cols);
}

export function PhotoGrid({
  photos,
  gallery,
  alwaysDistance = false,
  onOpen,
  action,
  label,
  heading,
  selection,
}: {
  photos: Photo[];
  gallery: Gallery;
  alwaysDistance?: boolean;
  onOpen: (index: number, tile: HTMLElement) => void;
  action?: TileAction;
  label: string;
  /** A full-width row shown before the tile at INDEX (e.g. a date heading), or null. */
  heading?: (index: number) => ReactNode;
  selection?: TileSelection;
}) {
  const [selected, setSelected] = useState(0);
  const ref = useRef<HTMLUListElement>(null);
  const showDistance = alwaysDistance || gallery.distance;

  // A new page starts at its first photo.
  useEffect(() => setSelected(0), [photos]);

  const tile = (i: number) => ref.current?.querySelectorAll<HTMLElement>('.tile-body')[i] ?? null;
  const focus = (i: number) => {
    setSelected(i);
    tile(i)?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent, i: number) => {
    const cols = columnsOf(ref.current);
    const moves: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -cols, ArrowDown: cols };
    if (e.key in moves) {
      const next = i + moves[e.key];
      e.preventDefault();
      if (next >= 0 && next < photos.length) focus(next);
    } else if (e.key === 'Home') {
      e.preventDefault();
      focus(0);
    } else if (e.key === 'End') {
      e.preventDefault();
      focus(photos.length - 1);
    } else if (e.key === ' ' && selection) {
      e.preventDefault();
      selection.toggle(i);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onOpen(i, e.currentTarget as HTMLElement);
    }
  };

  return (
    <ul
      ref={ref}
      className={selection?.active ? 'grid selecting' : 'grid'}
      aria-label={label}
      style={{ gridTemplateColumns: `repeat(auto-fill, ${gallery.thumb}px)` }}
    >
      {photos.map((p, i) => [
        heading && <Fragment key={`heading-${i}`}>{heading(i)}</Fragment>,
        <li key={p.id} className={selection?.isSelected(p.id) ? 'tile selected' : 'tile'}>
          <div
            className="tile-body"
            role="button"
            tabIndex={i === selected ? 0 : -1}
            aria-label={`Open ${p.name}`}
            aria-pressed={i === selected}
            data-photo-id={p.id}
            onClick={(e) => {
              setSelected(i);
              selection?.click(i, e);
            }}
            onFocus={() => setSelected(i)}
            onDoubleClick={(e) => onOpen(i, e.currentTarget)}
            onKeyDown={(e) => onKeyDown(e, i)}
          >
            <PhotoThumb photo={p} eager={i < EAGER_TILES}>
              {showDistance && typeof p.distance === 'number' && (
                <span className="distance-badge">{p.distance.toFixed(3)}</span>
              )}
              {!p.present && (
                <span className="missing-badge" title="Original unavailable">
                  Offline
                </span>
              )}
            </PhotoThumb>
            {gallery.captions && (
              <span className="caption" title={p.name}>
                {p.name}
              </span>
            )}
          </div>
          {action && (
            <button
              type="button"
              className="tile-action"
              aria-label={`${action.label}: ${p.name}`}
              title={action.label}
              disabled={action.disabled}
              onClick={() => action.run(p)}
            >
              {action.icon}
            </button>
          )}
          {selection && <TileCheck photo={p} selection={selection} index={i} />}
        </li>,
      ])}
    </ul>
  );
}

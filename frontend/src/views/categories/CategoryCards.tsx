// The category cards: the count, the selection for a bulk delete and the gallery itself.

import { CheckSquare, Trash2, X } from 'lucide-react';

import type { CategoryCover, CategoryGallery } from '../../api';
import { formatCount, formatNumber } from '../../format';
import { mediaUrl } from '../../media';
import { useShell } from '../../shell/context';

export function CategoryCards({
  gallery,
  cards,
  filtered,
  note,
  chosen,
  onChoose,
  onToggle,
  onDelete,
}: {
  gallery: CategoryGallery;
  cards: CategoryCover[];
  filtered: boolean;
  /** Whose cutoffs the cards show. */
  note: string;
  chosen: ReadonlySet<string>;
  onChoose: (ids: ReadonlySet<string>) => void;
  onToggle: (id: string) => void;
  onDelete: () => void;
}) {
  const shell = useShell();
  const selected = cards.filter((c) => chosen.has(c.id));
  return (
    <>
      <h2 className="panel-title" data-testid="gallery-heading">
        {filtered
          ? `${formatNumber(cards.length)} of ${formatCount(gallery.totalCategories, 'category')}`
          : formatCount(cards.length, 'category')}{' '}
        · {formatCount(filtered ? gallery.matchingPhotos : gallery.totalPhotos, 'photo')}
      </h2>
      <p className="muted small">{note}</p>
      <div className="toolbar gallery-selection" role="toolbar" aria-label="Selected categories">
        <span className="muted small" aria-live="polite">
          {selected.length > 0
            ? `${formatNumber(selected.length)} selected`
            : 'Select categories to delete several at once.'}
        </span>
        <button
          type="button"
          className="button quiet small"
          disabled={selected.length === cards.length}
          onClick={() => onChoose(new Set(cards.map((c) => c.id)))}
        >
          <CheckSquare size={16} aria-hidden="true" />
          Select all shown
        </button>
        {selected.length > 0 && (
          <>
            <button type="button" className="button quiet small" onClick={() => onChoose(new Set())}>
              <X size={16} aria-hidden="true" />
              Clear selection
            </button>
            <button
              type="button"
              className="button secondary small danger-text"
              disabled={shell.busy}
              onClick={onDelete}
            >
              <Trash2 size={16} aria-hidden="true" />
              {`Delete ${formatCount(selected.length, 'category')}`}
            </button>
          </>
        )}
      </div>
      <div className="gallery" role="list" aria-label="Categories">
        {cards.map((c) => (
          <div
            key={c.id}
            role="listitem"
            aria-label={c.name}
            className={`gallery-item${chosen.has(c.id) ? ' chosen' : ''}`}
          >
            <button
              type="button"
              className="gallery-card"
              title={c.query}
              onClick={() => shell.open('library', { category: c.id })}
            >
              <div className="gallery-cover">
                {c.cover && <img src={mediaUrl('thumb', c.cover)} alt="" loading="lazy" />}
              </div>
              <span className="gallery-name">{c.name}</span>
              <span className="gallery-meta">
                {formatNumber(c.matches)} / {formatCount(c.count, 'photo')}
              </span>
              <span className="gallery-meta">Maximum distance {c.cutoff.toFixed(3)}</span>
            </button>
            <input
              type="checkbox"
              className="gallery-check"
              aria-label={`Select ${c.name}`}
              checked={chosen.has(c.id)}
              onChange={() => onToggle(c.id)}
            />
          </div>
        ))}
      </div>
    </>
  );
}

// Categories: one card per category with its cover, counts and the cutoff of the active model.

import { Plus } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import type { CategoryGallery } from '../api';
import { TagFacetPanel } from '../components/TagFacetPanel';
import { messageOf } from '../errors';
import { formatCount, formatNumber } from '../format';
import { mediaUrl } from '../media';
import { useShell } from '../shell/context';
import { Latest } from '../shell/jobs';
import './review.css';

type GallerySort = 'name' | 'count' | 'threshold';
const sorts: [GallerySort, string][] = [
  ['name', 'Name'],
  ['count', 'Photo count'],
  ['threshold', 'Threshold'],
];
export const FIND_DELAY_MS = 100;

/** Whose cutoffs the cards show. */
export function cutoffNote(activeModel: string | undefined): string {
  if (activeModel === 'siglip2') return 'SigLIP 2 cutoffs';
  if (activeModel) return 'CLIP cutoffs';
  return 'No active model · CLIP rule cutoffs';
}

export function CategoriesView({ onCreate }: { onCreate: () => void }) {
  const shell = useShell();
  const { api, data } = shell;
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState<GallerySort>('name');
  const [gallery, setGallery] = useState<CategoryGallery | null>(null);
  const [error, setError] = useState('');
  const [tags, setTags] = useState<string[]>([]);
  const [allTags, setAllTags] = useState(false);
  const latest = useRef(new Latest());

  useEffect(() => {
    const current = latest.current.begin();
    const timer = setTimeout(() => {
      api.categoryGallery(query, sort, tags, allTags).then(
        (g) => current() && (setGallery(g), setError('')),
        (e) => current() && setError(messageOf(e)),
      );
    }, query ? FIND_DELAY_MS : 0);
    return () => clearTimeout(timer);
  }, [api, query, sort, tags, allTags, data.categories, data.models]);

  const cards = gallery?.cards ?? [];
  const filtered = query.trim() !== '' || tags.length > 0;
  return (
    <div className="categories">
      <div className="toolbar">
        <label className="field inline grow">
          <span className="sr-only">Find categories</span>
          <input type="search" placeholder="Find categories" aria-label="Find categories" value={query} onChange={(e) => setQuery(e.target.value)} />
        </label>
        <label className="field inline">
          <span>Sort</span>
          <select aria-label="Sort categories" value={sort} onChange={(e) => setSort(e.target.value as GallerySort)}>
            {sorts.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>
      {api.has('TagFacets') && (
        <TagFacetPanel
          api={api}
          scope={{ category: '', album: '', name: '' }}
          categorizedOnly
          picked={tags}
          allTags={allTags}
          onChange={(t, all) => {
            setTags(t);
            setAllTags(all);
          }}
        />
      )}
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      {gallery && cards.length === 0 ? (
        <div className="empty-state small">
          {gallery.totalCategories === 0 ? (
            <>
              <h2>No categories yet</h2>
              <p>Create a rule to begin organizing your library.</p>
              <button type="button" className="button primary" onClick={onCreate}>
                <Plus size={16} aria-hidden="true" />
                New category
              </button>
            </>
          ) : (
            <>
              <h2>No categories match</h2>
              <p>Try a different name or clear tag filters.</p>
            </>
          )}
        </div>
      ) : (
        gallery && (
          <>
            <h2 className="panel-title" data-testid="gallery-heading">
              {filtered
                ? `${formatNumber(cards.length)} of ${formatCount(gallery.totalCategories, 'category')}`
                : formatCount(cards.length, 'category')}{' '}
              · {formatCount(filtered ? gallery.matchingPhotos : gallery.totalPhotos, 'photo')}
            </h2>
            <p className="muted small">{cutoffNote(data.models?.active)}</p>
            <div className="gallery" role="list" aria-label="Categories">
              {cards.map((c) => (
                <button
                  key={c.id}
                  type="button"
                  role="listitem"
                  className="gallery-card"
                  title={c.query}
                  onClick={() => shell.open('library', { category: c.id })}
                >
                  <div className="gallery-cover">{c.cover && <img src={mediaUrl('thumb', c.cover)} alt="" loading="lazy" />}</div>
                  <span className="gallery-name">{c.name}</span>
                  <span className="gallery-meta">
                    {formatNumber(c.matches)} / {formatCount(c.count, 'photo')}
                  </span>
                  <span className="gallery-meta">Maximum distance {c.cutoff.toFixed(3)}</span>
                </button>
              ))}
            </div>
          </>
        )
      )}
    </div>
  );
}

// Categories: one card per category with its cover, counts and the cutoff of the active model.

import { CheckSquare, FolderPlus, Plus, RefreshCw, Settings, SlidersHorizontal, Trash2, X } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';

import type { CategoryGallery } from '../api';
import { TagFacetPanel } from '../components/TagFacetPanel';
import { messageOf } from '../errors';
import { formatCount, formatNumber } from '../format';
import { mediaUrl } from '../media';
import { useShell } from '../shell/context';
import { useLatestRequest } from '../hooks/useLatestRequest';
import '../styles/review.css';
import { SearchField, Select } from '../components/controls';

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
  const latest = useLatestRequest();
  // Categories chosen for deletion, by id; only those still listed count.
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  // With no categorized photo the cards would all be blank; they stay folded away until asked for.
  const [unfolded, setUnfolded] = useState(false);

  useEffect(() => {
    const current = latest.begin();
    const timer = setTimeout(
      () => {
        api.categoryGallery(query, sort, tags, allTags).then(
          (g) => current() && (setGallery(g), setError('')),
          (e) => current() && setError(messageOf(e)),
        );
      },
      query ? FIND_DELAY_MS : 0,
    );
    return () => clearTimeout(timer);
  }, [api, query, sort, tags, allTags, data.categories, data.models, latest]);

  // A category deleted a moment ago leaves at once, before the gallery asked again answers.
  const cards = useMemo(() => {
    const listed = new Set(data.categories.map((c) => c.id));
    return (gallery?.cards ?? []).filter((c) => listed.has(c.id));
  }, [gallery, data.categories]);
  const filtered = query.trim() !== '' || tags.length > 0;
  const selected = useMemo(() => cards.filter((c) => chosen.has(c.id)), [cards, chosen]);
  const toggle = (id: string) =>
    setChosen((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const deleteSelected = () => {
    const ids = selected.map((c) => c.id);
    const one = ids.length === 1;
    shell.confirm({
      kind: 'remove',
      title: one ? `Delete ${selected[0].name}?` : `Delete ${formatCount(ids.length, 'category')}?`,
      text: one
        ? 'Its images return to Uncategorized. Your originals stay in place.'
        : 'Their images return to Uncategorized. Your originals stay in place.',
      confirm: async () => {
        const ok = await shell.change(
          () => api.deleteCategories(ids),
          one ? 'Category deleted.' : `${formatCount(ids.length, 'category')} deleted.`,
        );
        if (ok) setChosen(new Set());
      },
    });
  };
  return (
    <div className="categories">
      <div className="toolbar">
        <SearchField label="Find categories" value={query} onChange={setQuery} />
        <Select label="Sort" ariaLabel="Sort categories" value={sort} options={sorts} onChange={setSort} />
      </div>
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
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      {gallery && cards.length > 0 && !filtered && gallery.totalPhotos === 0 && !unfolded ? (
        // Cards without a single photo would be a wall of blank covers.
        <div className="empty-state small">
          <h2>No categorized photos yet</h2>
          {data.stats && data.stats.total === 0 ? (
            <>
              <p>Add photos and Ondalux sorts them into your {formatCount(gallery.totalCategories, 'category')}.</p>
              <button
                type="button"
                className="button primary"
                disabled={shell.busy}
                onClick={() => void shell.work(api.chooseFolder)}
              >
                <FolderPlus size={16} aria-hidden="true" />
                Choose a folder
              </button>
            </>
          ) : !data.models?.active ? (
            <>
              <p>Install a model to sort your photos into your {formatCount(gallery.totalCategories, 'category')}.</p>
              <button type="button" className="button primary" onClick={() => shell.open('settings')}>
                <Settings size={16} aria-hidden="true" />
                Model options
              </button>
            </>
          ) : data.models.indexed < data.models.ready ? (
            <>
              <p>Index the library to sort your photos into your {formatCount(gallery.totalCategories, 'category')}.</p>
              <button
                type="button"
                className="button primary"
                disabled={shell.busy}
                onClick={() => void shell.work(api.reindex)}
              >
                <RefreshCw size={16} aria-hidden="true" />
                Reindex library
              </button>
            </>
          ) : (
            <>
              <p>None of your photos is close enough to a rule yet: widen a rule’s cutoff to let photos in.</p>
              <button type="button" className="button primary" onClick={() => shell.open('rules')}>
                <SlidersHorizontal size={16} aria-hidden="true" />
                Edit Rules
              </button>
            </>
          )}
          <button type="button" className="button quiet small" onClick={() => setUnfolded(true)}>
            {`Show the ${formatCount(cards.length, 'category')}`}
          </button>
        </div>
      ) : gallery && cards.length === 0 ? (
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
                onClick={() => setChosen(new Set(cards.map((c) => c.id)))}
              >
                <CheckSquare size={16} aria-hidden="true" />
                Select all shown
              </button>
              {selected.length > 0 && (
                <>
                  <button type="button" className="button quiet small" onClick={() => setChosen(new Set())}>
                    <X size={16} aria-hidden="true" />
                    Clear selection
                  </button>
                  <button
                    type="button"
                    className="button secondary small danger-text"
                    disabled={shell.busy}
                    onClick={deleteSelected}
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
                    onChange={() => toggle(c.id)}
                  />
                </div>
              ))}
            </div>
          </>
        )
      )}
    </div>
  );
}

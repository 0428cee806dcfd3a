// Categories: one card per category with its cover, counts and the cutoff of the active model.

import { useEffect, useMemo, useState } from 'react';

import type { CategoryGallery } from '../../api';
import { TagFacetPanel } from '../../components/TagFacetPanel';
import { messageOf } from '../../errors';
import { formatCount } from '../../format';
import { useShell } from '../../shell/context';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import '../../styles/review.css';
import { SearchField, Select } from '../../components/controls';
import { CategoryCards } from './CategoryCards';
import { FoldedCategories } from './FoldedCategories';
import { NoCategories } from './NoCategories';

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
        <FoldedCategories
          totalCategories={gallery.totalCategories}
          cardCount={cards.length}
          onUnfold={() => setUnfolded(true)}
        />
      ) : gallery && cards.length === 0 ? (
        <NoCategories none={gallery.totalCategories === 0} onCreate={onCreate} />
      ) : (
        gallery && (
          <CategoryCards
            gallery={gallery}
            cards={cards}
            filtered={filtered}
            note={cutoffNote(data.models?.active)}
            chosen={chosen}
            onChoose={setChosen}
            onToggle={toggle}
            onDelete={deleteSelected}
          />
        )
      )}
    </div>
  );
}

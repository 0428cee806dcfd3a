// The matches of a search: the cutoff, saving them as an album or a category, and the grid.

import { ListPlus, Save } from 'lucide-react';

import type { SearchResults as Results } from '../../api';
import { PagedPhotoGrid } from '../../components/PagedPhotoGrid';
import { formatCount, formatNumber } from '../../format';
import { useShell } from '../../shell/context';
import { categoryCutoff, photoOf } from './search';

export interface Paging {
  cutoff?: number;
  adaptive?: boolean;
  offset?: number;
}

export function SearchResults({
  results,
  query,
  cutoff,
  adaptive,
  offset,
  repage,
}: {
  results: Results;
  /** The description searched for ('' for a reference alone). */
  query: string;
  cutoff: number;
  adaptive: boolean;
  offset: number;
  repage: (next: Paging) => void;
}) {
  const shell = useShell();
  const { api, busy } = shell;
  const photos = results.matches.map(photoOf);

  const saveToAlbum = () => {
    const { id } = results;
    shell.confirm({
      kind: 'search-album',
      title: 'Save matches to an album',
      save: (name) => shell.change(() => api.searchAlbum(id, name, cutoff, adaptive), 'Album saved.'),
    });
  };

  const saveAsCategory = () => {
    const { id } = results;
    const value = categoryCutoff(results.effective ?? cutoff);
    shell.confirm({
      kind: 'search-category',
      title: 'Save as category',
      askDescription: query === '',
      save: async (name, description) => {
        let saved = '';
        const ok = await shell.change(async () => {
          saved = (await api.saveSearchCategory(id, name, description, value)) ?? '';
        }, 'Category saved. Use “Reindex library” to apply it.');
        if (ok) {
          shell.open('rules', { category: saved });
          shell.setStatus('Category saved. Use “Reindex library” to apply it.');
        }
        return ok;
      },
    });
  };

  return (
    <section className="search-results" aria-label="Search results">
      <div className="toolbar">
        <span className="muted tabular" aria-live="polite">
          {formatCount(results.total, 'match')} · {formatNumber(results.indexed)} indexed
        </span>
        <label className="field inline slider-field grow">
          <span>Cutoff</span>
          <input
            type="range"
            min={0}
            max={2}
            step={0.001}
            value={cutoff}
            aria-label="Cutoff"
            onChange={(e) => repage({ cutoff: Number(e.target.value) })}
          />
          <span className="tabular">{cutoff.toFixed(3)}</span>
        </label>
        <label className="field inline checkbox">
          <input type="checkbox" checked={adaptive} onChange={(e) => repage({ adaptive: e.target.checked })} />
          <span>Adaptive cutoff</span>
        </label>
        <button type="button" className="button secondary" disabled={busy || results.total === 0} onClick={saveToAlbum}>
          <ListPlus size={16} aria-hidden="true" />
          Save to album
        </button>
        <button type="button" className="button secondary" disabled={busy} onClick={saveAsCategory}>
          <Save size={16} aria-hidden="true" />
          Save as category
        </button>
      </div>
      {photos.length === 0 ? (
        <div className="empty-state small">
          <h2>No matches at this cutoff</h2>
          <p>Try a broader description, raise the distance cutoff, or index more photos.</p>
        </div>
      ) : (
        <>
          <PagedPhotoGrid
            photos={photos}
            offset={offset}
            total={results.total}
            alwaysDistance
            label="Search results"
            load={async (o) => ((await api.searchPage(results.id, cutoff, adaptive, o))?.matches ?? []).map(photoOf)}
            onMove={(o) => repage({ offset: o })}
            listKey={`${results.id}:${cutoff}:${adaptive}`}
          />
        </>
      )}
    </section>
  );
}

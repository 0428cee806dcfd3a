// The tag filter of a photo list: the tags of the photos in scope with their counts, picked into
// the list's tag selection with "any" or "all" matching.

import { Tags, X } from 'lucide-react';
import { useEffect, useState } from 'react';

import type { Api, Filter, TagFacet } from '../api';
import { formatNumber } from '../format';
import { SearchField } from './controls';

/** Most tags a selection holds. */
export const MAX_PICKED_TAGS = 32;
/** Facets are asked for this long after the last change of scope or search text. */
export const FACET_DELAY_MS = 100;

export interface TagFacetPanelProps {
  api: Pick<Api, 'tagFacets'>;
  /** The list's scope before any tag is chosen: category, album and name filter. */
  scope: Pick<Filter, 'category' | 'album' | 'name'>;
  /** Only photos that have a category (the Categories view). */
  categorizedOnly?: boolean;
  picked: string[];
  allTags: boolean;
  /** A new selection; the list goes back to its first page. */
  onChange: (tags: string[], allTags: boolean) => void;
}

export function TagFacetPanel({ api, scope, categorizedOnly = false, picked, allTags, onChange }: TagFacetPanelProps) {
  const [open, setOpen] = useState(picked.length > 0);
  const [query, setQuery] = useState('');
  const [facets, setFacets] = useState<TagFacet[] | null>(null);
  const [error, setError] = useState('');
  const { category, album, name } = scope;

  useEffect(() => {
    if (!open) return;
    let live = true;
    const timer = setTimeout(() => {
      api
        .tagFacets({ category, album, name }, categorizedOnly, query)
        .then((f) => live && (setFacets(f), setError('')))
        .catch((e: unknown) => live && setError(e instanceof Error ? e.message : String(e)));
    }, FACET_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [api, open, category, album, name, categorizedOnly, query]);

  const full = picked.length >= MAX_PICKED_TAGS;
  const toggle = (tag: string) => {
    if (picked.includes(tag))
      onChange(
        picked.filter((t) => t !== tag),
        allTags,
      );
    else if (!full) onChange([...picked, tag], allTags);
  };

  return (
    <div className="tag-facets">
      <button type="button" className="button quiet small" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Tags size={16} aria-hidden="true" />
        {open ? 'Hide tag filters' : 'Filter by tags'}
      </button>
      {open && (
        <div className="facet-panel">
          <div className="toolbar">
            <SearchField label="Find a tag" value={query} onChange={setQuery} />
            <label className="field inline">
              <span>Match</span>
              <select value={allTags ? 'all' : 'any'} onChange={(e) => onChange(picked, e.target.value === 'all')}>
                <option value="any">Any tag</option>
                <option value="all">All tags</option>
              </select>
            </label>
            <button
              type="button"
              className="button secondary small"
              disabled={picked.length === 0}
              onClick={() => onChange([], allTags)}
            >
              Clear tags
            </button>
          </div>
          {picked.length > 0 && (
            <ul className="picked-tags" aria-label="Chosen tags">
              {picked.map((t) => (
                <li key={t}>
                  <button type="button" className="chip" aria-label={`Remove ${t}`} onClick={() => toggle(t)}>
                    {t}
                    <X size={12} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          {full && <p className="help">Remove a tag to add another.</p>}
          {error && <p className="field-error">{error}</p>}
          {facets &&
            (facets.length === 0 ? (
              <p className="muted">{query.trim() ? 'No matching tags here.' : 'No tagged photos in this view yet.'}</p>
            ) : (
              <ul className="facet-list" aria-label="Available tags">
                {facets.map((f) => {
                  const on = picked.includes(f.name);
                  return (
                    <li key={f.name}>
                      <button
                        type="button"
                        className="chip"
                        aria-pressed={on}
                        disabled={!on && full}
                        onClick={() => toggle(f.name)}
                      >
                        {f.name} <span className="num muted">{formatNumber(f.count)}</span>
                      </button>
                    </li>
                  );
                })}
              </ul>
            ))}
        </div>
      )}
    </div>
  );
}

// Tags & OCR: running the tagger, its recognition settings and the table of every tag found.

import { ListPlus, RefreshCw, Tags, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';

import type { TagOptions, TagSource, TagSummary, TagSupport } from '../api';
import { formatNumber } from '../format';
import { initialViewState, filterOf } from '../shell/views';
import { ConfirmButton, SearchField, Select } from '../components/controls';
import { useJobsValue, useShell } from '../shell/context';
import { useStored } from '../storage';

export const defaultTagOptions: TagOptions = {
  classification: 0.25,
  animal: 0.5,
  face: 0.5,
  text: 0.5,
  maxLabels: 10,
  auto: false,
};

const providers: [TagSource, string][] = [
  ['classification', 'Scene & object labels'],
  ['animal', 'Cats and dogs'],
  ['face', 'Face rectangles'],
  ['text', 'OCR'],
];

export type TagSort = 'count' | 'name' | 'source' | 'confidence';
const sorts: [TagSort, string][] = [
  ['count', 'By image count'],
  ['name', 'By name'],
  ['source', 'By source'],
  ['confidence', 'By confidence'],
];

export const PAGE_SIZES = [25, 50, 100, 200] as const;
const PER_PAGE_KEY = 'ondalux-tags-per-page';

const decodePageSize = (text: string | null) => {
  const n = Number(text);
  return (PAGE_SIZES as readonly number[]).includes(n) ? n : PAGE_SIZES[0];
};

/** The rows of the tag table: those whose name or source contains FILTER (no case), in SORT order. */
export function tagRows(tags: TagSummary[], filter: string, sort: TagSort): TagSummary[] {
  const q = filter.trim().toLowerCase();
  const rows = q
    ? tags.filter((t) => t.name.toLowerCase().includes(q) || t.source.toLowerCase().includes(q))
    : [...tags];
  const byName = (a: TagSummary, b: TagSummary) => a.name.localeCompare(b.name) || a.source.localeCompare(b.source);
  const order: Record<TagSort, (a: TagSummary, b: TagSummary) => number> = {
    count: (a, b) => b.count - a.count || byName(a, b),
    name: byName,
    source: (a, b) => a.source.localeCompare(b.source) || byName(a, b),
    confidence: (a, b) => b.confidence - a.confidence || byName(a, b),
  };
  return rows.sort(order[sort]);
}

export function TagsView() {
  const shell = useShell();
  const { api, busy } = shell;
  const [options, setOptions] = useState<TagOptions>(defaultTagOptions);
  const [support, setSupport] = useState<TagSupport | null>(null);
  const [tags, setTags] = useState<TagSummary[] | null>(null);
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<TagSort>('count');
  const [perPage, setPerPage] = useStored(PER_PAGE_KEY, decodePageSize);
  const [offset, setOffset] = useState(0);
  const jobMark = useJobsValue((jobs) => (jobs[0] ? `${jobs[0].id}:${jobs[0].state}` : ''));

  const reload = useCallback(() => {
    void api.tagSummary().then(setTags, () => setTags([]));
    void api.tagSupport().then(setSupport, () => setSupport(null));
  }, [api]);

  useEffect(() => {
    void api.tagOptions().then(
      (o) => o && setOptions(o),
      () => undefined,
    );
  }, [api]);
  // A finished job (tagging, import) may have changed the tags.
  useEffect(reload, [reload, jobMark]);

  const rows = useMemo(() => tagRows(tags ?? [], filter, sort), [tags, filter, sort]);
  const shown = rows.slice(offset, offset + perPage);
  const field = (key: keyof TagOptions, value: number | boolean) => setOptions((o) => ({ ...o, [key]: value }));

  const choosePageSize = (n: number) => {
    setPerPage(n);
    setOffset(0);
  };

  return (
    <div className="tags-view">
      <div className="toolbar">
        <button
          type="button"
          className="button primary"
          disabled={busy}
          onClick={() => shell.work(() => api.tagLibrary(false))}
        >
          <Tags size={16} aria-hidden="true" />
          Tag missing
        </button>
        <button
          type="button"
          className="button secondary"
          disabled={busy}
          onClick={() => shell.work(() => api.tagLibrary(true))}
        >
          <RefreshCw size={16} aria-hidden="true" />
          Regenerate tags
        </button>
        <ConfirmButton
          disabled={busy}
          request={() => ({
            kind: 'remove',
            title: 'Remove all generated tags?',
            text: 'Photo files and categories are kept.',
            confirm: async () => {
              if (await shell.change(() => api.clearTags(), 'Generated tags cleared.')) reload();
            },
          })}
        >
          <Trash2 size={16} aria-hidden="true" />
          Clear tags
        </ConfirmButton>
      </div>

      <section className="panel" aria-labelledby="tags-settings">
        <h2 id="tags-settings" className="panel-title">
          Recognition settings
        </h2>
        <div className="form-grid">
          {providers.map(([key, label]) => (
            <label className="field" key={key}>
              <span>
                {label}{' '}
                <span className={support?.[key] ? 'badge success' : 'badge muted'}>
                  {support?.[key] ? 'Available' : 'Provider missing'}
                </span>
              </span>
              <input
                type="number"
                min={0}
                max={1}
                step={0.01}
                aria-label={label}
                value={options[key]}
                onChange={(e) => field(key, Number(e.target.value))}
              />
            </label>
          ))}
          <label className="field">
            <span>Maximum scene labels</span>
            <input
              type="number"
              min={1}
              max={30}
              step={1}
              aria-label="Maximum scene labels"
              value={options.maxLabels}
              onChange={(e) => field('maxLabels', Math.round(Number(e.target.value)))}
            />
          </label>
          <label className="check">
            <input type="checkbox" checked={options.auto} onChange={(e) => field('auto', e.target.checked)} />
            Tag during import
          </label>
        </div>
        <button
          type="button"
          className="button secondary"
          disabled={busy}
          onClick={() =>
            shell.act(async () => {
              await api.saveTagOptions(options);
              shell.setStatus('Tag settings saved.');
            })
          }
        >
          Save settings
        </button>
      </section>

      <section className="panel" aria-labelledby="tags-table">
        <div className="panel-head">
          <h2 id="tags-table" className="panel-title">
            Tags
          </h2>
        </div>
        <div className="toolbar">
          <SearchField
            label="Filter tags"
            value={filter}
            onChange={(text) => {
              setFilter(text);
              setOffset(0);
            }}
          />
          <Select label="Sort" ariaLabel="Sort tags" value={sort} options={sorts} onChange={setSort} />
          <label className="field inline">
            <span>Per page</span>
            <select aria-label="Tags per page" value={perPage} onChange={(e) => choosePageSize(Number(e.target.value))}>
              {PAGE_SIZES.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
        </div>
        {tags && rows.length === 0 ? (
          <div className="empty-state small">
            <h2>{tags.length === 0 ? 'No tags yet' : 'No matching tags'}</h2>
            <p>Use Tag missing to analyze your library with the available local providers.</p>
          </div>
        ) : (
          <>
            <table className="data-table">
              <thead>
                <tr>
                  <th scope="col">Tag</th>
                  <th scope="col">Source</th>
                  <th scope="col" className="num">
                    Photos
                  </th>
                  <th scope="col" className="num">
                    Confidence
                  </th>
                  <th scope="col">
                    <span className="sr-only">Actions</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {shown.map((t) => (
                  <tr key={`${t.source}/${t.name}`}>
                    <td>
                      <button type="button" className="link" onClick={() => shell.open('library', { tags: [t.name] })}>
                        {t.name}
                      </button>
                    </td>
                    <td>{t.source}</td>
                    <td className="num">{formatNumber(t.count)}</td>
                    <td className="num">{Math.round(t.confidence * 100)}%</td>
                    <td>
                      <ConfirmButton
                        className="button quiet small"
                        disabled={busy}
                        request={() => ({
                          kind: 'album',
                          title: `Save photos tagged ${t.name}`,
                          filter: filterOf({ ...initialViewState, tags: [t.name] }),
                          ids: null,
                        })}
                      >
                        <ListPlus size={14} aria-hidden="true" />
                        Save to album
                      </ConfirmButton>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            {rows.length > perPage && (
              <nav className="pager" aria-label="Tag pages">
                <span className="pager-range">
                  {formatNumber(offset + 1)}–{formatNumber(Math.min(offset + perPage, rows.length))} of{' '}
                  {formatNumber(rows.length)}
                </span>
                <button
                  type="button"
                  className="button secondary small"
                  disabled={offset === 0}
                  onClick={() => setOffset(Math.max(0, offset - perPage))}
                >
                  Previous
                </button>
                <button
                  type="button"
                  className="button secondary small"
                  disabled={offset + perPage >= rows.length}
                  onClick={() => setOffset(offset + perPage)}
                >
                  Next
                </button>
              </nav>
            )}
          </>
        )}
      </section>
    </div>
  );
}

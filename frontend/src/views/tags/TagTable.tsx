// The table of tags: filtered, sorted and paged here; a tag opens All Photos filtered by it or
// saves its photos as an album.

import { ListPlus } from 'lucide-react';
import { useMemo, useState } from 'react';

import type { TagSummary } from '../../api';
import { ConfirmButton, SearchField, Select } from '../../components/controls';
import { formatNumber } from '../../format';
import { useShell } from '../../shell/context';
import { filterOf, initialViewState } from '../../shell/views';
import { useStored } from '../../storage';
import { decodePageSize, PAGE_SIZES, PER_PAGE_KEY, sorts, tagRows, type TagSort } from './tags';

export function TagTable({ tags }: { tags: TagSummary[] | null }) {
  const shell = useShell();
  const { busy } = shell;
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<TagSort>('count');
  const [perPage, setPerPage] = useStored(PER_PAGE_KEY, decodePageSize);
  const [offset, setOffset] = useState(0);
  const rows = useMemo(() => tagRows(tags ?? [], filter, sort), [tags, filter, sort]);
  const shown = rows.slice(offset, offset + perPage);
  const choosePageSize = (n: number) => {
    setPerPage(n);
    setOffset(0);
  };
  return (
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
  );
}

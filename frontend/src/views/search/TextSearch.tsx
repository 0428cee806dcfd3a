// Finding photos by the text read from them or by part of their file name: one of the text modes
// of the search page, with its own field, category scope and pages.

import { FileText, Search } from 'lucide-react';
import { Fragment, useEffect, useState, type ReactNode } from 'react';

import { PAGE_SIZE, type Photo, type TextMatch, type TextMode, type TextPage } from '../../api';
import { Pager } from '../../components/Pager';
import { PhotoThumb } from '../../components/PhotoThumb';
import { formatCount } from '../../format';
import { useShell } from '../../shell/context';
import { CategorySelect, SearchField } from '../../components/controls';

export interface TextSearchProps {
  /** "ocr": the text read from photos; "filename": part of the file name. */
  mode: TextMode;
}

const copy = {
  ocr: { heading: 'Find text in photos', placeholder: 'Enter a phrase or receipt number…' },
  filename: { heading: 'Find photos by filename', placeholder: 'Enter part of a filename…' },
} as const;

/** The words of a query as the text index splits them (letters or digits, then marks too). */
export function queryWords(query: string): string[] {
  return query.match(/[\p{L}\p{N}][\p{L}\p{M}\p{N}]*/gu) ?? [];
}

/** SNIPPET with each occurrence of a query word marked; the service sends plain text. */
export function highlight(snippet: string, words: string[]): ReactNode[] {
  const wanted = new Set(words.map((w) => w.toLocaleLowerCase()));
  if (wanted.size === 0) return [snippet];
  return snippet
    .split(/([\p{L}\p{N}][\p{L}\p{M}\p{N}]*)/u)
    .map((part, i) =>
      i % 2 === 1 && wanted.has(part.toLocaleLowerCase()) ? (
        <mark key={i}>{part}</mark>
      ) : (
        <Fragment key={i}>{part}</Fragment>
      ),
    );
}

// The viewer lists photos; a match carries only what the list needs.
function asPhoto(m: TextMatch): Photo {
  return {
    id: m.id,
    name: m.name,
    size: 0,
    status: 'ready',
    present: true,
    category: '',
    categoryName: '',
    manual: false,
    metadata: {},
    processed: 0,
  };
}

export function TextSearch({ mode }: TextSearchProps) {
  const shell = useShell();
  const { api, data, busy } = shell;
  const [text, setText] = useState('');
  const [category, setCategory] = useState('');
  const [asked, setAsked] = useState<{ query: string; category: string; offset: number } | null>(null);
  const [page, setPage] = useState<TextPage | null>(null);
  const [error, setError] = useState('');
  const [ocrReady, setOcrReady] = useState<boolean | null>(null);

  useEffect(() => {
    if (mode !== 'ocr') return;
    void api.tagSupport().then(
      (s) => setOcrReady(s?.text ?? false),
      () => setOcrReady(false),
    );
  }, [api, mode]);

  // A new mode starts over.
  useEffect(() => {
    setAsked(null);
    setPage(null);
    setError('');
  }, [mode]);

  useEffect(() => {
    if (!asked) return;
    let live = true;
    api
      .searchText(asked.query, mode, { category: asked.category, offset: asked.offset, limit: PAGE_SIZE })
      .then((p) => live && (setPage(p), setError('')))
      .catch((e: unknown) => live && (setPage(null), setError(e instanceof Error ? e.message : String(e))));
    return () => {
      live = false;
    };
  }, [api, mode, asked]);

  const words = asked ? queryWords(asked.query) : [];
  const photos = (page?.matches ?? []).map(asPhoto);
  const nothingIndexed = mode === 'ocr' && page !== null && page.ocr === 0;

  let results: ReactNode = null;
  if (page && nothingIndexed) {
    results = (
      <div className="empty-state small">
        <h2>No text indexed yet</h2>
        <p>Run Tag missing in Tags &amp; OCR to read text from your photos.</p>
      </div>
    );
  } else if (page && page.total === 0) {
    results = (
      <div className="empty-state small">
        <h2>No matches found</h2>
        <p>Try a shorter search or change the category.</p>
      </div>
    );
  } else if (page && asked) {
    results = (
      <>
        <div className="grid-summary muted" aria-live="polite">
          {formatCount(page.total, 'match')}
        </div>
        <ul className="text-matches" aria-label="Matches">
          {page.matches.map((m, i) => (
            <li key={m.id}>
              <button
                type="button"
                className="text-match"
                onClick={(e) =>
                  shell.openViewer(
                    {
                      photos,
                      offset: asked.offset,
                      total: page.total,
                      limit: PAGE_SIZE,
                      load: async (offset) =>
                        (
                          (
                            await api.searchText(asked.query, mode, {
                              category: asked.category,
                              offset,
                              limit: PAGE_SIZE,
                            })
                          )?.matches ?? []
                        ).map(asPhoto),
                    },
                    i,
                    e.currentTarget,
                  )
                }
              >
                <PhotoThumb photo={photos[i]} />
                <span className="match-text">
                  <span className="match-name">{m.name}</span>
                  {m.snippet && <span className="match-snippet muted">{highlight(m.snippet, words)}</span>}
                </span>
              </button>
            </li>
          ))}
        </ul>
        <Pager
          offset={asked.offset}
          total={page.total}
          limit={PAGE_SIZE}
          onMove={(offset) => setAsked({ ...asked, offset })}
        />
      </>
    );
  }

  return (
    <section className="text-search" aria-labelledby="text-search-heading">
      <h2 id="text-search-heading" className="panel-title">
        {copy[mode].heading}
      </h2>
      {mode === 'ocr' && (
        <p className="help">
          Search text Ondalux has read from your photos.{' '}
          {ocrReady === false
            ? 'To read new photos, install Tesseract with English data and run Tag missing.'
            : 'Run Tag missing to read text from more photos.'}
        </p>
      )}
      <form
        className="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim()) setAsked({ query: text, category, offset: 0 });
        }}
      >
        <SearchField label={copy[mode].heading} placeholder={copy[mode].placeholder} value={text} onChange={setText} />
        <CategorySelect
          label="Category"
          all="All categories"
          categories={data.categories}
          value={category}
          onChange={(id) => {
            setCategory(id);
            if (asked) setAsked({ ...asked, category: id, offset: 0 });
          }}
        />
        <button type="submit" className="button primary" disabled={busy || !text.trim()}>
          {mode === 'ocr' ? <FileText size={16} aria-hidden="true" /> : <Search size={16} aria-hidden="true" />}
          Search
        </button>
      </form>
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      {results}
    </section>
  );
}

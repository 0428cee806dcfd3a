// Semantic Search: a description, a reference image (optionally cropped) or both, ranked by the
// active model; the cutoff and the adaptive cut re-page the stored search without encoding
// again, and the matches can be saved as an album or the search as a category.

import { ImagePlus, Search, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import type { Crop, HistoryEntry, SearchResults as Results } from '../../api';
import { CategorySelect, SearchField } from '../../components/controls';
import { ModelSetupBanner } from '../../components/ModelSetupBanner';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useShell } from '../../shell/context';
import { RecentSearches } from './RecentSearches';
import { ReferencePanel } from './ReferencePanel';
import { DESCRIPTION_MAX, WHOLE, type SearchMode } from './search';
import './search.css';
import { SearchIntro } from './SearchIntro';
import { SearchResults, type Paging } from './SearchResults';
import { TextSearch } from './TextSearch';

const modes: [SearchMode, string][] = [
  ['semantic', 'Descriptions'],
  ['ocr', 'Text in photos'],
  ['filename', 'Filenames'],
];

export function SearchView() {
  const shell = useShell();
  const { api, data, state, busy } = shell;
  const [mode, setMode] = useState<SearchMode>('semantic');
  const [text, setText] = useState('');
  const [scope, setScope] = useState(state.category);
  const [reference, setReference] = useState<{ name: string; version: number } | null>(null);
  const [crop, setCrop] = useState<Crop>(WHOLE);
  const [results, setResults] = useState<Results | null>(null);
  const [query, setQuery] = useState('');
  const [cutoff, setCutoff] = useState(0);
  const [adaptive, setAdaptive] = useState(true);
  const [offset, setOffset] = useState(0);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [searching, setSearching] = useState(false);
  // Only the answer to the latest page request is shown.
  const latest = useLatestRequest();

  const loadHistory = useCallback(() => shell.act(async () => setHistory(await api.history())), [api, shell]);
  useEffect(() => {
    void api.history().then(setHistory, () => undefined);
  }, [api]);
  useEffect(() => setScope(state.category), [state.category]);

  const modelActive = !!data.models?.active;
  const canSearch = modelActive && !busy && !searching && (text.trim() !== '' || reference !== null);

  // Cancelling stops the wait: the page is free again and the answer, when it comes, is dropped.
  const stopWaiting = useRef<(() => void) | null>(null);
  const runSearch = async () => {
    if (!canSearch) return;
    setSearching(true);
    const request = latest.begin();
    const cancelled = new Promise<null>((resolve) => (stopWaiting.current = () => resolve(null)));
    let answered = false;
    const ok = await shell.act(async () => {
      const r = await Promise.race([
        api.search(text, reference !== null, reference ? crop : { x: 0, y: 0, w: 0, h: 0 }, { category: scope }),
        cancelled,
      ]);
      if (r === null || !request()) return;
      answered = true;
      setResults(r);
      setQuery(text.trim());
      setCutoff(r.default);
      setAdaptive(true);
      setOffset(0);
    });
    stopWaiting.current = null;
    setSearching(false);
    if (ok && answered) void loadHistory();
  };
  const cancelSearch = () => {
    latest.cancel();
    stopWaiting.current?.();
  };

  const repage = (next: Paging) => {
    if (!results) return;
    const c = next.cutoff ?? cutoff;
    const a = next.adaptive ?? adaptive;
    const o = next.offset ?? 0;
    setCutoff(c);
    setAdaptive(a);
    setOffset(o);
    const request = latest.begin();
    void shell.act(async () => {
      const r = await api.searchPage(results.id, c, a, o);
      if (request()) setResults(r);
    });
  };

  const chooseReference = () =>
    shell.act(async () => {
      const name = await api.chooseReference();
      if (name) {
        setReference((r) => ({ name, version: (r?.version ?? 0) + 1 }));
        setCrop(WHOLE);
      }
    });

  const removeReference = () => {
    setReference(null);
    setCrop(WHOLE);
  };

  return (
    <div className="search-view">
      <ModelSetupBanner />
      {modes.length > 1 && (
        <div className="segmented" role="tablist" aria-label="Search mode">
          {modes.map(([m, label]) => (
            <button
              key={m}
              type="button"
              role="tab"
              aria-selected={mode === m}
              className={mode === m ? 'active' : ''}
              onClick={() => setMode(m)}
            >
              {label}
            </button>
          ))}
        </div>
      )}
      {mode !== 'semantic' && <TextSearch key={mode} mode={mode} />}
      {mode === 'semantic' && (
        <>
          <form
            className="search-form"
            onSubmit={(e) => {
              e.preventDefault();
              void runSearch();
            }}
          >
            <SearchField
              label="Describe the photos you want…"
              hiddenLabel="Description"
              className="field grow"
              maxLength={DESCRIPTION_MAX}
              value={text}
              onChange={setText}
            />
            <CategorySelect
              label="Scope"
              all="All categories"
              categories={data.categories}
              value={scope}
              onChange={setScope}
            />
            <button type="button" className="button secondary" disabled={busy} onClick={() => void chooseReference()}>
              <ImagePlus size={16} aria-hidden="true" />
              Reference
            </button>
            {searching ? (
              <>
                <span className="busy-note" role="status">
                  Searching…
                </span>
                <button type="button" className="button secondary" onClick={cancelSearch}>
                  <X size={16} aria-hidden="true" />
                  Cancel
                </button>
              </>
            ) : (
              <button type="submit" className="button primary" disabled={!canSearch}>
                <Search size={16} aria-hidden="true" />
                Search
              </button>
            )}
          </form>
          {reference && (
            <ReferencePanel
              reference={reference}
              crop={crop}
              searching={searching}
              onCrop={setCrop}
              onRemove={removeReference}
            />
          )}
          {!results && !reference && !searching && <SearchIntro onChooseReference={() => void chooseReference()} />}
          {results && (
            <SearchResults
              results={results}
              query={query}
              cutoff={cutoff}
              adaptive={adaptive}
              offset={offset}
              repage={repage}
            />
          )}
          <RecentSearches history={history} setHistory={setHistory} onPick={setText} />
        </>
      )}
    </div>
  );
}

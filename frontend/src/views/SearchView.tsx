// Semantic Search: a description, a reference image (optionally cropped) or both, ranked by the
// active model; the cutoff and the adaptive cut re-page the stored search without encoding
// again, and the matches can be saved as an album or the search as a category.

import { Crop as CropIcon, FolderPlus, ImagePlus, ListPlus, Save, Search, Settings, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import type { Crop, HistoryEntry, Match, Photo, SearchResults } from '../api';
import { ModelSetupBanner } from '../components/ModelSetupBanner';
import { PagedPhotoGrid } from '../components/PagedPhotoGrid';
import { formatCount, formatNumber } from '../format';
import { mediaUrl } from '../media';
import { useShell } from '../shell/context';
import { TextSearch } from './TextSearch';
import '../styles/search.css';
import { CategorySelect, SearchField } from '../components/controls';
import { useLatestRequest } from '../hooks/useLatestRequest';

export const DESCRIPTION_MAX = 2048;
export const IMAGE_SEARCH = '[Image Search]';
const REFERENCE_ID = '00000000-0000-0000-0000-000000000000';
const WHOLE: Crop = { x: 0, y: 0, w: 1, h: 1 };
const MIN_SIDE = 0.05;

export type SearchMode = 'semantic' | 'ocr' | 'filename';

/** The cutoff a search saved as a category gets: a hair above CUTOFF, rounded up to three
 *  decimals, within the range a rule may have. */
export function categoryCutoff(cutoff: number): number {
  return Math.min(2, Math.max(0.001, Math.ceil((cutoff + 1e-8) * 1000) / 1000));
}

/** The grid's record of a match: every indexed photo has a stored thumbnail. */
function photoOf(m: Match): Photo {
  return {
    id: m.id,
    name: m.name,
    distance: m.distance,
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

const round2 = (n: number) => Math.round(n * 100) / 100;

function CropControls({ crop, disabled, onChange }: { crop: Crop; disabled: boolean; onChange: (c: Crop) => void }) {
  const slider = (label: string, key: keyof Crop, min: number, max: number) => (
    <label className="field slider-field">
      <span>
        {label} <span className="muted tabular">{crop[key].toFixed(2)}</span>
      </span>
      <input
        type="range"
        min={min}
        max={round2(max)}
        step={0.01}
        value={crop[key]}
        aria-label={label}
        disabled={disabled}
        onChange={(e) => onChange({ ...crop, [key]: Number(e.target.value) })}
      />
    </label>
  );
  return (
    <div className="crop-controls">
      {slider('Left', 'x', 0, 1 - crop.w)}
      {slider('Top', 'y', 0, 1 - crop.h)}
      {slider('Width', 'w', MIN_SIDE, 1 - crop.x)}
      {slider('Height', 'h', MIN_SIDE, 1 - crop.y)}
    </div>
  );
}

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
  const [cropping, setCropping] = useState(false);
  const [results, setResults] = useState<SearchResults | null>(null);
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
  const whileSearching = searching ? 'A search is running' : undefined;

  const repage = (next: { cutoff?: number; adaptive?: boolean; offset?: number }) => {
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
    setCropping(false);
  };

  const saveToAlbum = () => {
    if (!results) return;
    const { id } = results;
    shell.confirm({
      kind: 'search-album',
      title: 'Save matches to an album',
      save: (name) => shell.change(() => api.searchAlbum(id, name, cutoff, adaptive), 'Album saved.'),
    });
  };

  const saveAsCategory = () => {
    if (!results) return;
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

  const photos = (results?.matches ?? []).map(photoOf);
  const referenceUrl = reference
    ? `${mediaUrl('reference', REFERENCE_ID)}${mediaUrl('reference', REFERENCE_ID).includes('?') ? '&' : '?'}v=${reference.version}`
    : '';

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
            <div className="reference">
              <div className="reference-image">
                <img src={referenceUrl} alt={`Reference ${reference.name}`} />
                <div
                  className="crop-frame"
                  data-testid="crop-frame"
                  style={{
                    left: `${crop.x * 100}%`,
                    top: `${crop.y * 100}%`,
                    width: `${crop.w * 100}%`,
                    height: `${crop.h * 100}%`,
                  }}
                />
              </div>
              <div className="reference-side">
                <p className="reference-name">{reference.name}</p>
                <div className="toolbar">
                  <button
                    type="button"
                    className="button secondary small"
                    aria-expanded={cropping}
                    disabled={searching}
                    title={whileSearching}
                    onClick={() => setCropping((c) => !c)}
                  >
                    <CropIcon size={16} aria-hidden="true" />
                    {cropping ? 'Hide crop controls' : 'Crop'}
                  </button>
                  <button
                    type="button"
                    className="button quiet small"
                    disabled={searching}
                    title={whileSearching}
                    onClick={removeReference}
                  >
                    <X size={16} aria-hidden="true" />
                    Remove reference
                  </button>
                </div>
                {cropping && <CropControls crop={crop} disabled={searching} onChange={setCrop} />}
              </div>
            </div>
          )}
          {!results && !reference && !searching && (
            <div className="empty-state small">
              {data.stats && data.stats.total === 0 ? (
                <>
                  <h2>No photos to search yet</h2>
                  <p>Add photos to find them by a description or an example image.</p>
                  <button
                    type="button"
                    className="button primary"
                    disabled={busy}
                    onClick={() => void shell.work(api.chooseFolder)}
                  >
                    <FolderPlus size={16} aria-hidden="true" />
                    Choose a folder
                  </button>
                </>
              ) : !modelActive ? (
                <>
                  <h2>Search needs a model</h2>
                  <p>Install a model and index your photos to search them by description.</p>
                  <button type="button" className="button primary" onClick={() => shell.open('settings')}>
                    <Settings size={16} aria-hidden="true" />
                    Model options
                  </button>
                </>
              ) : (
                <>
                  <h2>Find photos by what they show</h2>
                  <p>Describe the photos you want above, or start from an example image.</p>
                  <button
                    type="button"
                    className="button secondary"
                    disabled={busy}
                    onClick={() => void chooseReference()}
                  >
                    <ImagePlus size={16} aria-hidden="true" />
                    Choose a reference image
                  </button>
                </>
              )}
            </div>
          )}
          {results && (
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
                <button
                  type="button"
                  className="button secondary"
                  disabled={busy || results.total === 0}
                  onClick={saveToAlbum}
                >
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
                    load={async (o) =>
                      ((await api.searchPage(results.id, cutoff, adaptive, o))?.matches ?? []).map(photoOf)
                    }
                    onMove={(o) => repage({ offset: o })}
                  />
                </>
              )}
            </section>
          )}
          <section className="recent-searches" aria-label="Recent searches">
            <div className="section-head">
              <h2>Recent searches</h2>
              {history.length > 0 && (
                <button
                  type="button"
                  className="button quiet small"
                  disabled={busy}
                  onClick={() =>
                    void shell.act(async () => {
                      await api.deleteHistory('');
                      setHistory([]);
                    })
                  }
                >
                  Clear history
                </button>
              )}
            </div>
            <ul className="history-list">
              {history.map((h) => (
                <li key={h.id}>
                  {h.text === IMAGE_SEARCH ? (
                    <span className="muted">{h.text}</span>
                  ) : (
                    <button type="button" className="button quiet small" onClick={() => setText(h.text)}>
                      {h.text}
                    </button>
                  )}
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`Remove ${h.text}`}
                    disabled={busy}
                    onClick={() =>
                      void shell.act(async () => {
                        await api.deleteHistory(h.id);
                        setHistory((list) => list.filter((e) => e.id !== h.id));
                      })
                    }
                  >
                    <Trash2 size={14} aria-hidden="true" />
                  </button>
                </li>
              ))}
            </ul>
          </section>
        </>
      )}
    </div>
  );
}

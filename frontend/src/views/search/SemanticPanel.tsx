// Search by description or reference image: the form, the reference, the results and the
// remembered searches.

import { ImagePlus, Search, X } from 'lucide-react';

import { CategorySelect, SearchField } from '../../components/controls';
import { useShell } from '../../shell/context';
import { RecentSearches } from './RecentSearches';
import { ReferencePanel } from './ReferencePanel';
import { DESCRIPTION_MAX } from './search';
import { SearchIntro } from './SearchIntro';
import { SearchResults } from './SearchResults';
import type { SemanticSearch } from './useSemanticSearch';

export function SemanticPanel({ search }: { search: SemanticSearch }) {
  const { data, busy } = useShell();
  const {
    text,
    setText,
    scope,
    setScope,
    reference,
    crop,
    setCrop,
    results,
    query,
    cutoff,
    adaptive,
    offset,
    history,
    setHistory,
    searching,
    canSearch,
    runSearch,
    cancelSearch,
    repage,
    chooseReference,
    removeReference,
  } = search;
  return (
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
  );
}

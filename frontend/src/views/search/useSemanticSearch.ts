// The state of a description or reference search: what is asked, the answer and its paging,
// and the remembered searches. It lives in the view, so switching to a text search and back
// keeps it.

import { useCallback, useEffect, useRef, useState } from 'react';

import type { Crop, HistoryEntry, SearchResults } from '../../api';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useShell } from '../../shell/context';
import { WHOLE } from './search';
import type { Paging } from './SearchResults';

export function useSemanticSearch() {
  const shell = useShell();
  const { api, data, state, busy } = shell;
  const [text, setText] = useState('');
  const [scope, setScope] = useState(state.category);
  const [reference, setReference] = useState<{ name: string; version: number } | null>(null);
  const [crop, setCrop] = useState<Crop>(WHOLE);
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

  return {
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
  };
}

export type SemanticSearch = ReturnType<typeof useSemanticSearch>;

// The page of photos to review that REQUEST asks for: asked again as the request changes
// (typing settles first) and soon after the library, the model or the busy state changes.

import { useCallback, useEffect, useRef, useState } from 'react';

import type { TriagePage } from '../../api';
import { messageOf } from '../../errors';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useShell } from '../../shell/context';
import { FILTER_DELAY_MS, REVISION_DELAY_MS, triageFilter, type Request } from './triage';

export function useTriagePage(request: Request, runId: string) {
  const { api, busy, data } = useShell();
  const [page, setPage] = useState<TriagePage | null>(null);
  const [error, setError] = useState('');
  const latest = useLatestRequest();
  const first = useRef(true);

  const load = useCallback(
    async (r: Request) => {
      const current = latest.begin();
      try {
        const p = await api.triage(triageFilter(r, runId), runId ? '' : r.queue, r.focus);
        if (!current()) return;
        setPage(p);
        setError('');
      } catch (e) {
        if (current()) setError(messageOf(e));
      }
    },
    [api, runId, latest],
  );

  useEffect(() => {
    const delay = first.current ? 0 : FILTER_DELAY_MS;
    first.current = false;
    const timer = setTimeout(() => void load(request), delay);
    return () => clearTimeout(timer);
  }, [request, load]);
  // The library, the model or the busy state changed: ask again soon.
  const revision = useRef(0);
  const reload = useRef({ load, request });
  reload.current = { load, request };
  useEffect(() => {
    if (revision.current++ === 0) return;
    const { load, request } = reload.current;
    const timer = setTimeout(() => void load(request), REVISION_DELAY_MS);
    return () => clearTimeout(timer);
  }, [data.categories, data.models, busy]);

  return { page, error };
}

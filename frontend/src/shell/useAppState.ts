// The application state behind the shell: view state and shared data, refresh and polling,
// the busy rule, notices, the action wrappers, the viewer and the confirmation dialog.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from 'react';

import type { Api, Job, Photo } from '../api';
import type { Bridge } from '../bridge';
import { messageOf } from '../errors';
import { modelJobNotice } from '../models';
import { startPolling, type Poller } from '../poll';
import { loadGallery, saveGallery, type Gallery } from '../prefs';
import type { Confirmation, ShellActions, ShellData, ShellState, ShownPage, ViewerList } from './context';
import { useLatestRequest } from '../hooks/useLatestRequest';
import { isRunning, jobTransition, JobStore, type Seen } from './jobs';
import { filterOf, initialViewState, openView, refine, type OpenOptions, type ViewId, type ViewState } from './views';

const POLL_MS = 1000;

export interface ViewerState {
  list: ViewerList;
  index: number;
  opener: HTMLElement | null;
  scroll: number;
}

export type NoticeKind = 'error' | 'status' | 'job';

export interface AppState {
  state: ShellState;
  actions: ShellActions;
  /** The jobs of the last poll. */
  jobs: JobStore;
  /** Reloads the shared lists and the grid. */
  refresh(): Promise<void>;
  notices: Record<NoticeKind, string>;
  dismiss(kind: NoticeKind): void;
  /** The scrolling content area; opening a view or a page scrolls it to the top. */
  content: RefObject<HTMLDivElement>;
  viewer: ViewerState | null;
  closeViewer(): void;
  confirmation: Confirmation | null;
  closeConfirmation(): void;
}

const emptyData: ShellData = { categories: [], albums: [], sources: [], models: null, stats: null };

export function useAppState(api: Api, bridge: Bridge): AppState {
  const [state, setState] = useState<ViewState>(initialViewState);
  const stateRef = useRef(state);
  const [data, setData] = useState<ShellData>(emptyData);
  const [page, setPage] = useState<ShownPage | null>(null);
  const [ready, setReady] = useState(false);
  const readyRef = useRef(false);
  const [userBusy, setUserBusy] = useState(0);
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [jobNotice, setJobNotice] = useState('');
  // The job the notice tells of: a finished model job's notice names the model it made active.
  const [noticeJob, setNoticeJob] = useState<Job | undefined>(undefined);
  const [gallery, setGalleryState] = useState<Gallery>(() => loadGallery());
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [viewer, setViewer] = useState<ViewerState | null>(null);
  const [shownRun, showingRun] = useState('');
  const grid = useLatestRequest();
  const poller = useRef<Poller | null>(null);
  const seen = useRef<Seen | null>(null);
  const firstPoll = useRef(true);
  const content = useRef<HTMLDivElement>(null);
  const [jobs] = useState(() => new JobStore());

  // Only the start and the end of a job render the shell again, not its progress.
  const running = useSyncExternalStore(jobs.subscribe, () => isRunning(jobs.get()));
  const busy = userBusy > 0 || running;

  const loadPage = useCallback(
    async (s: ViewState) => {
      const current = grid.begin();
      const filter = filterOf(s);
      const result = await api.browse(filter);
      if (current()) setPage({ ...result, offset: filter.offset });
    },
    [api, grid],
  );

  const refresh = useCallback(async () => {
    const s = stateRef.current;
    const tasks: Promise<unknown>[] = [
      api.categories().then((categories) => setData((d) => ({ ...d, categories }))),
      api.albums().then((albums) => setData((d) => ({ ...d, albums }))),
      api.sources().then((sources) => setData((d) => ({ ...d, sources }))),
      api.models().then((models) => setData((d) => ({ ...d, models }))),
      api.stats().then((stats) => setData((d) => ({ ...d, stats }))),
    ];
    if (s.view === 'library' || s.view === 'run-photos') tasks.push(loadPage(s));
    const failed = (await Promise.allSettled(tasks)).find((r) => r.status === 'rejected') as
      PromiseRejectedResult | undefined;
    if (failed) throw failed.reason;
  }, [api, loadPage]);

  const showError = useCallback((e: unknown) => setError(messageOf(e)), []);

  const clearNotices = useCallback(() => {
    setError('');
    setStatus('');
    setJobNotice('');
  }, []);

  const open = useCallback(
    (view: ViewId, options?: OpenOptions) => {
      grid.cancel();
      setPage(null);
      const next = openView(view, options);
      stateRef.current = next;
      setState(next);
      clearNotices();
      if (content.current) content.current.scrollTop = 0;
      refresh().catch(showError);
    },
    [refresh, showError, clearNotices, grid],
  );

  const update = useCallback(
    (change: Partial<ViewState>) => {
      const s = stateRef.current;
      const refines = 'name' in change || 'sort' in change || 'tags' in change || 'allTags' in change;
      const next = refines ? refine(s, change) : { ...s, ...change };
      stateRef.current = next;
      setState(next);
      loadPage(next).catch(showError);
      if ('offset' in change && content.current) content.current.scrollTop = 0;
    },
    [loadPage, showError],
  );

  const act = useCallback(
    async (run: () => Promise<unknown>) => {
      setUserBusy((n) => n + 1);
      clearNotices();
      try {
        await run();
        return true;
      } catch (e) {
        showError(e);
        return false;
      } finally {
        setUserBusy((n) => n - 1);
      }
    },
    [clearNotices, showError],
  );

  const work = useCallback(
    (run: () => Promise<unknown>) =>
      act(async () => {
        await run();
        poller.current?.trigger();
      }),
    [act],
  );

  const change = useCallback(
    (run: () => Promise<unknown>, message: string) =>
      act(async () => {
        await run();
        await refresh();
        setStatus(message);
      }),
    [act, refresh],
  );

  const openViewer = useCallback((list: ViewerList, index: number, opener?: HTMLElement | null) => {
    setViewer({
      list,
      index,
      opener: opener ?? (document.activeElement as HTMLElement | null),
      scroll: content.current?.scrollTop ?? 0,
    });
  }, []);

  const closeViewer = useCallback(() => {
    setViewer((v) => {
      if (v) {
        // After the viewer's own focus handling, put the grid back as it was.
        requestAnimationFrame(() => {
          if (content.current) content.current.scrollTop = v.scroll;
          if (v.opener?.isConnected) v.opener.focus({ preventScroll: true });
        });
      }
      return null;
    });
  }, []);

  const openPhoto = useCallback(
    (id: string) => {
      const known = page?.photos.find((p) => p.id === id);
      const stub: Photo = known ?? {
        id,
        name: '',
        size: 0,
        status: '',
        present: true,
        category: '',
        categoryName: '',
        manual: false,
        metadata: {},
        processed: 0,
      };
      openViewer({ photos: [stub], offset: 0, total: 1, limit: 1 }, 0, null);
    },
    [openViewer, page],
  );
  const openPhotoRef = useRef(openPhoto);
  openPhotoRef.current = openPhoto;

  const setGallery = useCallback((g: Gallery) => {
    setGalleryState(g);
    saveGallery(g);
  }, []);

  // Start-up: a full refresh, then ready, then polling.
  useEffect(() => {
    let stopped = false;
    const store = jobs;
    const poll = async () => {
      const jobs = await api.jobs();
      if (stopped) return;
      store.set(jobs);
      const t = jobTransition(seen.current, jobs[0], firstPoll.current);
      firstPoll.current = false;
      seen.current = t.seen;
      if (t.notice !== undefined) {
        setJobNotice(t.notice);
        setNoticeJob(jobs[0]);
      }
      if (t.fullRefresh) refresh().catch(showError);
      const launch = await api.launchPhoto();
      if (launch && !stopped) openPhotoRef.current(launch);
    };
    refresh()
      .catch(showError)
      .finally(() => {
        if (stopped) return;
        readyRef.current = true;
        setReady(true);
        poller.current = startPolling(poll, POLL_MS, ({ error: e }) => {
          if (e !== undefined && !readyRef.current) showError(e);
        });
      });
    return () => {
      stopped = true;
      poller.current?.stop();
    };
  }, [api, refresh, showError, jobs]);

  useEffect(() => bridge.on('import-error', showError), [bridge, showError]);

  const filter = useCallback(() => filterOf(stateRef.current), []);
  const actions: ShellActions = useMemo(
    () => ({
      api,
      setGallery,
      open,
      update,
      filter,
      act,
      work,
      change,
      confirm: setConfirmation,
      openViewer,
      setStatus,
      showingRun,
      mode: bridge.mode,
    }),
    [api, setGallery, open, update, filter, act, work, change, openViewer, bridge.mode],
  );
  const shellState: ShellState = useMemo(
    () => ({ state, data, page, ready, busy, gallery, shownRun }),
    [state, data, page, ready, busy, gallery, shownRun],
  );

  const dismiss = useCallback(
    (kind: NoticeKind) => ({ error: setError, status: setStatus, job: setJobNotice })[kind](''),
    [],
  );
  const closeConfirmation = useCallback(() => setConfirmation(null), []);

  return {
    state: shellState,
    actions,
    jobs,
    refresh,
    notices: { error, status, job: modelJobNotice(jobNotice, noticeJob, data.models) },
    dismiss,
    content,
    viewer,
    closeViewer,
    confirmation,
    closeConfirmation,
  };
}

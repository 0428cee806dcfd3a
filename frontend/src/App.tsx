// The shell: sidebar, top bar, job bar, notices and the current view; refresh, polling, the
// busy rule and the action wrappers every view uses.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { api as defaultApi, PAGE_SIZE, type Api, type Filter, type Photo } from './api';
import { bridge as defaultBridge, type Bridge } from './bridge';
import { ConfirmDialog } from './components/ConfirmDialog';
import { DialogHost } from './components/DialogHost';
import { JobBar } from './components/JobBar';
import { Notices } from './components/Notices';
import { PhotoViewer } from './components/PhotoViewer';
import { Sidebar } from './components/Sidebar';
import { TopBar } from './components/TopBar';
import { startPolling, type Poller } from './poll';
import { loadGallery, saveGallery, type Gallery } from './prefs';
import { ShellContext, type Confirmation, type Shell, type ShellData, type ShownPage, type ViewerList } from './shell/context';
import { jobTransition, Latest, type Seen } from './shell/jobs';
import { initialViewState, openView, refine, viewInfo, type OpenOptions, type ViewId, type ViewState } from './shell/views';
import { LibraryView } from './views/LibraryView';
import { SettingsView } from './views/SettingsView';

const POLL_MS = 1000;

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

/** The grid request for STATE. */
export function filterOf(state: ViewState): Filter {
  return {
    category: state.category,
    album: state.album,
    name: state.name,
    tags: state.tags,
    allTags: state.allTags,
    sort: state.sort,
    offset: state.offset,
    limit: PAGE_SIZE,
    runId: state.run?.id ?? '',
    outcome: state.run?.outcome ?? '',
    runCategory: state.run?.category ?? '',
  };
}

interface ViewerState {
  list: ViewerList;
  index: number;
  opener: HTMLElement | null;
  scroll: number;
}

const emptyData: ShellData = { categories: [], albums: [], sources: [], models: null, jobs: [] };

export function App({ api = defaultApi, bridge = defaultBridge }: { api?: Api; bridge?: Bridge }) {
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
  const [gallery, setGalleryState] = useState<Gallery>(() => loadGallery());
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [viewer, setViewer] = useState<ViewerState | null>(null);
  const grid = useRef(new Latest());
  const poller = useRef<Poller | null>(null);
  const seen = useRef<Seen | null>(null);
  const firstPoll = useRef(true);
  const content = useRef<HTMLDivElement>(null);
  const picks = useRef<unknown[]>([]);

  const running = data.jobs[0]?.state === 'running' ? data.jobs[0] : undefined;
  const busy = userBusy > 0 || running !== undefined;

  const loadPage = useCallback(
    async (s: ViewState) => {
      const current = grid.current.begin();
      const filter = filterOf(s);
      const result = await api.browse(filter);
      if (current()) setPage({ ...result, offset: filter.offset });
    },
    [api],
  );

  const refresh = useCallback(
    async (full = false) => {
      void full; // Statistics, tags and history have no views here yet.
      const s = stateRef.current;
      const tasks: Promise<unknown>[] = [
        api.categories().then((categories) => setData((d) => ({ ...d, categories }))),
        api.albums().then((albums) => setData((d) => ({ ...d, albums }))),
        api.sources().then((sources) => setData((d) => ({ ...d, sources }))),
      ];
      if (api.has('Models')) tasks.push(api.models().then((models) => setData((d) => ({ ...d, models }))));
      if (s.view === 'library' || s.view === 'run-photos') tasks.push(loadPage(s));
      const failed = (await Promise.allSettled(tasks)).find((r) => r.status === 'rejected') as PromiseRejectedResult | undefined;
      if (failed) throw failed.reason;
    },
    [api, loadPage],
  );

  const showError = useCallback((e: unknown) => setError(messageOf(e)), []);

  const clearNotices = () => {
    setError('');
    setStatus('');
    setJobNotice('');
  };

  const open = useCallback(
    (view: ViewId, options?: OpenOptions) => {
      grid.current.cancel();
      setPage(null);
      const next = openView(view, options);
      stateRef.current = next;
      setState(next);
      setError('');
      setStatus('');
      setJobNotice('');
      if (content.current) content.current.scrollTop = 0;
      refresh().catch(showError);
    },
    [refresh, showError],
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
        setError(messageOf(e));
        return false;
      } finally {
        setUserBusy((n) => n - 1);
      }
    },
    [],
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
        await refresh(true);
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
        id, name: '', size: 0, status: '', present: true, category: '', categoryName: '', manual: false, metadata: {}, processed: 0,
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
    const poll = async () => {
      const jobs = await api.jobs();
      if (stopped) return;
      setData((d) => ({ ...d, jobs }));
      const t = jobTransition(seen.current, jobs[0], firstPoll.current);
      firstPoll.current = false;
      seen.current = t.seen;
      if (t.notice !== undefined) setJobNotice(t.notice);
      if (t.fullRefresh) refresh(true).catch(showError);
      const launch = await api.launchPhoto();
      if (launch && !stopped) openPhotoRef.current(launch);
    };
    refresh(true)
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
  }, [api, refresh, showError]);

  useEffect(() => {
    const offError = bridge.on('import-error', (d) => setError(typeof d === 'string' ? d : messageOf(d)));
    const offPick = bridge.on('categorize-pick', (d) => {
      picks.current = [...picks.current, d];
    });
    return () => {
      offError();
      offPick();
    };
  }, [bridge]);

  const shell: Shell = useMemo(
    () => ({
      api, state, data, page, ready, busy, gallery, setGallery, open, update,
      filter: () => filterOf(stateRef.current),
      refresh, act, work, change, confirm: setConfirmation, openViewer, setError, setStatus,
    }),
    [api, state, data, page, ready, busy, gallery, setGallery, open, update, refresh, act, work, change, openViewer],
  );

  const info = viewInfo(state.view);
  const category = data.categories.find((c) => c.id === state.category);
  const album = data.albums.find((a) => a.id === state.album);
  const title = state.view === 'library' && (category || album) ? (category?.name ?? album!.name) : info.label;
  const dropTarget = state.view === 'library' && !busy ? 'ondalux-quick-add' : undefined;

  const saveAlbum = async (name: string, request: Extract<Confirmation, { kind: 'album' }>) =>
    change(() => api.saveAlbum(name, request.filter, request.ids), 'Album saved.');

  return (
    <ShellContext.Provider value={shell}>
      <div className="app">
        <Sidebar
          state={state}
          albums={data.albums}
          categories={data.categories}
          models={data.models}
          showModels={api.has('Models')}
          uncategorized={0}
          onOpen={(v) => open(v)}
          onOpenAlbum={(id) => open('library', { album: id })}
          onOpenCategory={(id) => open('library', { category: id })}
          createDisabled={busy}
          onCreateAlbum={() => setConfirmation({ kind: 'album', title: 'New album', filter: filterOf(initialViewState), ids: [] })}
        />
        <div className="main">
          <TopBar
            title={title}
            showAdd={state.view !== 'categorize'}
            busy={busy}
            onAddFiles={() => work(api.chooseFiles)}
            onAddFolder={() => work(api.chooseFolder)}
          />
          {running && <JobBar job={running} onCancel={() => act(api.cancel)} />}
          <Notices
            error={error}
            status={status}
            job={jobNotice}
            onDismiss={(w) => (w === 'error' ? setError('') : w === 'status' ? setStatus('') : setJobNotice(''))}
          />
          <div className="content" ref={content} id={dropTarget}>
            <header className="page-head">
              <h1 className="page-title">{title}</h1>
              <p className="page-subtitle">{info.subtitle}</p>
            </header>
            {state.view === 'library' && <LibraryView />}
            {state.view === 'settings' && <SettingsView />}
          </div>
        </div>
        {viewer && (
          <PhotoViewer
            api={api}
            list={viewer.list}
            index={viewer.index}
            categories={data.categories}
            album={state.album}
            busy={busy}
            onClose={closeViewer}
            onChanged={() => refresh(true)}
            onRemoveFromAlbum={(p) => {
              closeViewer();
              void change(() => api.removeAlbumPhoto(state.album, p.id), 'Photo removed from album. Original file unchanged.');
            }}
          />
        )}
        {confirmation && <ConfirmDialog request={confirmation} onSaveAlbum={saveAlbum} onClose={() => setConfirmation(null)} />}
        {bridge.dialogs && <DialogHost bridge={bridge} dialogs={bridge.dialogs} />}
      </div>
    </ShellContext.Provider>
  );
}

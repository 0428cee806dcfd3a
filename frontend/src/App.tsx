// The shell's layout: sidebar, top bar, job bar, notices and the current view, with the viewer,
// the confirmation dialog and the in-page file dialogs above them. The state lives in
// useAppState.

import { lazy, Suspense, useEffect, useState } from 'react';

import { api as defaultApi, type Api } from './api';
import { ACCESS_REFUSED, bridge as defaultBridge, type Bridge } from './bridge';
import { ConfirmDialog } from './components/ConfirmDialog';
import { DialogHost } from './components/DialogHost';
import { JobBar } from './components/JobBar';
import { Notices } from './components/Notices';
import { PhotoViewer } from './components/viewer/PhotoViewer';
import { Sidebar } from './components/Sidebar';
import { TopBar } from './components/TopBar';
import {
  JobsContext,
  ShellActionsContext,
  ShellStateContext,
  useJobs,
  useShell,
  type Confirmation,
} from './shell/context';
import { useAppState } from './shell/useAppState';
import { filterOf, initialViewState, viewInfo } from './shell/views';
import { DuplicatesView } from './views/duplicates/DuplicatesView';
import { CategoriesView } from './views/categories/CategoriesView';
import { LibraryView } from './views/LibraryView';
import { RulesView } from './views/rules/RulesView';
import { SearchView } from './views/search/SearchView';
import { CategorizeView } from './views/categorize/CategorizeView';
import { RunPhotosView } from './views/RunPhotosView';
import { SettingsView } from './views/settings/SettingsView';
import { StatsView } from './views/StatsView';
import { TagsView } from './views/tags/TagsView';
import { TriageView } from './views/triage/TriageView';

// three.js and Leaflet load only when Visualize is first opened.
const VisualizeView = lazy(() => import('./views/explore/VisualizeView'));

/**
 * Browser mode without a valid token: every call would be refused, so instead of an empty
 * library under error notices the tab says how to get in.
 */
export function TokenPage() {
  return (
    <main className="token-page">
      <img src="/appicon.png" alt="" width={48} height={48} />
      <h1>Open the address Ondalux printed</h1>
      <p>
        This tab has no access to the library. Open the address that <code>ondalux --serve</code> printed when it
        started (it ends in <code>?token=</code> and a long code), or go back to the tab you opened with it.
      </p>
    </main>
  );
}

export function App({ api = defaultApi, bridge = defaultBridge }: { api?: Api; bridge?: Bridge }) {
  const [refused, setRefused] = useState(bridge.withoutToken === true);
  useEffect(() => bridge.on(ACCESS_REFUSED, () => setRefused(true)), [bridge]);
  if (refused) return <TokenPage />;
  return <Shell api={api} bridge={bridge} />;
}

/** The running job's bar, unless the Categorize view reports that very run: the one part of
 *  the frame that follows each poll. */
function RunningJob() {
  const jobs = useJobs();
  const { state, shownRun, act, open, api } = useShell();
  const running = jobs[0]?.state === 'running' ? jobs[0] : undefined;
  if (!running) return null;
  if (state.view === 'categorize' && running.kind === 'categorize' && shownRun === running.id) return null;
  return (
    <JobBar
      job={running}
      onCancel={() => act(api.cancel)}
      onViewRun={running.kind === 'categorize' ? () => open('categorize', { report: running.id }) : undefined}
    />
  );
}

function Shell({ api, bridge }: { api: Api; bridge: Bridge }) {
  const app = useAppState(api, bridge);
  const { notices, viewer, confirmation } = app;
  const { state, data, busy } = app.state;
  const { open, work, change, confirm } = app.actions;

  const info = viewInfo(state.view);
  const category = data.categories.find((c) => c.id === state.category);
  const album = data.albums.find((a) => a.id === state.album);
  const title = state.view === 'library' && (category || album) ? (category?.name ?? album!.name) : info.label;
  const dropTarget = state.view === 'library' && !busy ? 'ondalux-quick-add' : undefined;

  const saveAlbum = async (name: string, request: Extract<Confirmation, { kind: 'album' }>) =>
    change(() => api.saveAlbum(name, request.filter, request.ids), 'Album saved.');

  return (
    <ShellActionsContext.Provider value={app.actions}>
      <ShellStateContext.Provider value={app.state}>
        <JobsContext.Provider value={app.jobs}>
          <div className="app">
            <Sidebar
              state={state}
              albums={data.albums}
              categories={data.categories}
              models={data.models}
              uncategorized={data.stats?.uncategorized ?? 0}
              onOpen={(v) => open(v)}
              onOpenAlbum={(id) => open('library', { album: id })}
              onOpenCategory={(id) => open('library', { category: id })}
              createDisabled={busy}
              onCreateAlbum={() =>
                confirm({ kind: 'album', title: 'New album', filter: filterOf(initialViewState), ids: [] })
              }
            />
            <div className="main">
              <TopBar
                title={title}
                showAdd={state.view !== 'categorize'}
                busy={busy}
                onAddFiles={() => work(api.chooseFiles)}
                onAddFolder={() => work(api.chooseFolder)}
              />
              <RunningJob />
              <Notices error={notices.error} status={notices.status} job={notices.job} onDismiss={app.dismiss} />
              <div className="content" ref={app.content} id={dropTarget}>
                <header className="page-head">
                  <h1 className="page-title">{title}</h1>
                  <p className="page-subtitle">{info.subtitle}</p>
                </header>
                {state.view === 'library' && <LibraryView />}
                {state.view === 'settings' && <SettingsView />}
                {state.view === 'explore' && (
                  <Suspense fallback={<p className="loading">Opening visualization tools…</p>}>
                    <VisualizeView />
                  </Suspense>
                )}
                {state.view === 'duplicates' && <DuplicatesView />}
                {state.view === 'categories' && <CategoriesView onCreate={() => open('rules')} />}
                {state.view === 'rules' && <RulesView />}
                {state.view === 'triage' && <TriageView />}
                {state.view === 'run-triage' && <TriageView key={state.run?.id ?? ''} />}
                {state.view === 'search' && <SearchView />}
                {state.view === 'categorize' && <CategorizeView bridge={bridge} />}
                {state.view === 'run-photos' && <RunPhotosView />}
                {state.view === 'stats' && <StatsView />}
                {state.view === 'tags' && <TagsView />}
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
                modelActive={!!data.models?.active}
                onClose={app.closeViewer}
                onChanged={app.refresh}
                onRemoveFromAlbum={(p) => {
                  app.closeViewer();
                  void change(
                    () => api.removeAlbumPhoto(state.album, p.id),
                    'Photo removed from album. Original file unchanged.',
                  );
                }}
              />
            )}
            {confirmation && (
              <ConfirmDialog request={confirmation} onSaveAlbum={saveAlbum} onClose={app.closeConfirmation} />
            )}
            {bridge.dialogs && <DialogHost bridge={bridge} dialogs={bridge.dialogs} />}
          </div>
        </JobsContext.Provider>
      </ShellStateContext.Provider>
    </ShellActionsContext.Provider>
  );
}

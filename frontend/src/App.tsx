// The shell's layout: sidebar, top bar, job bar, notices and the current view, with the viewer,
// the confirmation dialog and the in-page file dialogs above them. The state lives in
// useAppState.

import { api as defaultApi, type Api } from './api';
import { bridge as defaultBridge, type Bridge } from './bridge';
import { ConfirmDialog } from './components/ConfirmDialog';
import { DialogHost } from './components/DialogHost';
import { JobBar } from './components/JobBar';
import { Notices } from './components/Notices';
import { PhotoViewer } from './components/PhotoViewer';
import { Sidebar } from './components/Sidebar';
import { TopBar } from './components/TopBar';
import { ShellContext, type Confirmation } from './shell/context';
import { useAppState } from './shell/useAppState';
import { filterOf, initialViewState, viewInfo } from './shell/views';
import { LibraryView } from './views/LibraryView';
import { SettingsView } from './views/SettingsView';
import { TagsView } from './views/TagsView';
import { TextSearch } from './views/TextSearch';

export function App({ api = defaultApi, bridge = defaultBridge }: { api?: Api; bridge?: Bridge }) {
  const app = useAppState(api, bridge);
  const { shell, running, notices, viewer, confirmation } = app;
  const { state, data, busy, open, act, work, change, confirm } = shell;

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
          onOpen={(v) => open(v)}
          onOpenAlbum={(id) => open('library', { album: id })}
          onOpenCategory={(id) => open('library', { category: id })}
          createDisabled={busy}
          onCreateAlbum={() => confirm({ kind: 'album', title: 'New album', filter: filterOf(initialViewState), ids: [] })}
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
          <Notices error={notices.error} status={notices.status} job={notices.job} onDismiss={app.dismiss} />
          <div className="content" ref={app.content} id={dropTarget}>
            <header className="page-head">
              <h1 className="page-title">{title}</h1>
              <p className="page-subtitle">{info.subtitle}</p>
            </header>
            {state.view === 'library' && <LibraryView />}
            {state.view === 'settings' && <SettingsView />}
            {state.view === 'tags' && <TagsView />}
            {state.view === 'search' && <TextSearch mode="ocr" />}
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
            onClose={app.closeViewer}
            onChanged={app.refresh}
            onRemoveFromAlbum={(p) => {
              app.closeViewer();
              void change(() => api.removeAlbumPhoto(state.album, p.id), 'Photo removed from album. Original file unchanged.');
            }}
          />
        )}
        {confirmation && <ConfirmDialog request={confirmation} onSaveAlbum={saveAlbum} onClose={app.closeConfirmation} />}
        {bridge.dialogs && <DialogHost bridge={bridge} dialogs={bridge.dialogs} />}
      </div>
    </ShellContext.Provider>
  );
}

// Browser mode has no native file dialogs: the operations' dialog requests are shown here and
// answered with paths picked from the application's folder listing.

import { useCallback, useEffect, useState } from 'react';

import type { Bridge, DialogRequest, FolderEntry, InPageDialogs } from '../bridge';

function join(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

function parent(folder: string): string {
  const i = folder.replace(/\/+$/, '').lastIndexOf('/');
  return i <= 0 ? '/' : folder.slice(0, i);
}

function FileDialog({ request, dialogs, onDone }: { request: DialogRequest; dialogs: InPageDialogs; onDone: () => void }) {
  const [folder, setFolder] = useState(request.defaultDirectory || '/');
  const [entries, setEntries] = useState<FolderEntry[]>([]);
  const [selected, setSelected] = useState<string[]>([]);
  const [name, setName] = useState(request.defaultName);
  const [error, setError] = useState<string | undefined>();

  useEffect(() => {
    let live = true;
    dialogs.list(folder).then(
      (list) => live && (setEntries(list), setError(undefined)),
      (e: unknown) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, [dialogs, folder]);

  const answer = (paths: string[] | null) => {
    dialogs.answer(request.id, paths).then(onDone, (e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  };

  const choose = () => {
    if (request.kind === 'folder') answer([folder]);
    else if (request.kind === 'save') answer(name ? [join(folder, name)] : null);
    else answer(selected);
  };

  const pick = (entry: FolderEntry) => {
    const path = join(folder, entry.name);
    if (entry.dir) {
      setFolder(path);
      setSelected([]);
    } else if (request.kind === 'save') {
      setName(entry.name);
    } else if (request.kind === 'open-multiple') {
      setSelected((s) => (s.includes(path) ? s.filter((p) => p !== path) : [...s, path]));
    } else if (request.kind === 'open') {
      setSelected([path]);
    }
  };

  const canChoose = request.kind === 'folder' || (request.kind === 'save' ? name !== '' : selected.length > 0);

  return (
    <div className="backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="file-dialog-title">
        <h2 id="file-dialog-title" className="dialog-title">
          {request.title || 'Choose'}
        </h2>
        <div className="dialog-path">
          <button type="button" className="button quiet" onClick={() => setFolder(parent(folder))}>
            Up
          </button>
          <span className="mono">{folder}</span>
        </div>
        <ul className="dialog-entries">
          {entries.map((e) => {
            const path = join(folder, e.name);
            return (
              <li key={e.name}>
                <button
                  type="button"
                  className={`entry${selected.includes(path) ? ' selected' : ''}`}
                  onClick={() => pick(e)}
                  disabled={!e.dir && request.kind === 'folder'}
                >
                  {e.dir ? `${e.name}/` : e.name}
                </button>
              </li>
            );
          })}
        </ul>
        {request.kind === 'save' && (
          <label className="field">
            <span>File name</span>
            <input value={name} onChange={(ev) => setName(ev.target.value)} />
          </label>
        )}
        {error && <div className="field-error">{error}</div>}
        <div className="dialog-actions">
          <button type="button" className="button secondary" onClick={() => answer(null)}>
            Cancel
          </button>
          <button type="button" className="button primary" onClick={choose} disabled={!canChoose}>
            {request.kind === 'save' ? 'Save' : 'Choose'}
          </button>
        </div>
      </div>
    </div>
  );
}

export function DialogHost({ bridge, dialogs }: { bridge: Bridge; dialogs: InPageDialogs }) {
  const [queue, setQueue] = useState<DialogRequest[]>([]);

  const refresh = useCallback(() => {
    dialogs.pending().then(setQueue, () => undefined);
  }, [dialogs]);

  useEffect(() => {
    refresh();
    return bridge.on('dialog', refresh);
  }, [bridge, refresh]);

  const current = queue[0];
  if (!current) return null;
  return <FileDialog key={current.id} request={current} dialogs={dialogs} onDone={refresh} />;
}

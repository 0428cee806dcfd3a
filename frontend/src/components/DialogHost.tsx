// Browser mode has no native file dialogs: the operations' dialog requests are shown here and
// answered with paths picked from the application's folder listing. A request answered
// elsewhere (another tab, a script) disappears from the pending list and closes here too.

import { File, Folder } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { EVENTS_CONNECTED } from '../bridge';
import type { Bridge, DialogFilter, DialogRequest, FolderEntry, InPageDialogs } from '../bridge';
import { messageOf } from '../errors';
import { formatCount } from '../format';
import { DialogPath, DialogPlaces } from './DialogParts';
import { Modal } from './Modal';

const RECHECK_MS = 1000;

function join(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

function parentOf(folder: string): string {
  const i = folder.replace(/\/+$/, '').lastIndexOf('/');
  return i <= 0 ? '/' : folder.slice(0, i);
}

/** Whether file NAME matches one of FILTER's glob patterns ("*.jpg"), ignoring case. */
function matchesFilter(name: string, filter: DialogFilter | undefined): boolean {
  if (!filter || filter.patterns.length === 0) return true;
  return filter.patterns.some((p) => {
    const re = new RegExp(
      `^${p
        .replace(/[.+^${}()|[\]\\]/g, '\\$&')
        .replace(/\*/g, '.*')
        .replace(/\?/g, '.')}$`,
      'i',
    );
    return re.test(name);
  });
}

/**
 * The entries a dialog lists: folders and the files FILTER takes, in the listing's order but
 * with dot-files after the rest, so a home folder does not open on its settings folders.
 */
export function listed(entries: FolderEntry[], filter: DialogFilter | undefined): FolderEntry[] {
  const kept = entries.filter((e) => e.dir || matchesFilter(e.name, filter));
  return [...kept.filter((e) => !e.name.startsWith('.')), ...kept.filter((e) => e.name.startsWith('.'))];
}

const chooseLabel: Record<DialogRequest['kind'], string> = {
  folder: 'Choose folder',
  open: 'Open',
  'open-multiple': 'Open',
  save: 'Save',
};

function FileDialog({
  request,
  dialogs,
  onDone,
}: {
  request: DialogRequest;
  dialogs: InPageDialogs;
  onDone: () => void;
}) {
  const [folder, setFolder] = useState(request.defaultDirectory || '/');
  // The listing with the folder it belongs to: until the new folder's listing arrives, the old
  // one is not shown under the new name.
  const [listing, setListing] = useState<{ folder: string; entries: FolderEntry[] } | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [name, setName] = useState(request.defaultName);
  const [filterIndex, setFilterIndex] = useState(0);
  const [error, setError] = useState<string | undefined>();
  const [location, setLocation] = useState(folder);
  useEffect(() => setLocation(folder), [folder]);
  const filter = request.filters?.[filterIndex];
  const entries = listing && listing.folder === folder ? listing.entries : null;

  useEffect(() => {
    let live = true;
    dialogs.list(folder).then(
      (list) => {
        if (!live) return;
        setListing({ folder, entries: list });
        setError(undefined);
      },
      (e: unknown) => {
        if (!live) return;
        setListing({ folder, entries: [] });
        setError(messageOf(e));
      },
    );
    return () => {
      live = false;
    };
  }, [dialogs, folder]);

  const shown = useMemo(() => listed(entries ?? [], filter), [entries, filter]);
  // The list is one Tab stop: the entry at ACTIVE takes the focus, arrow keys move it.
  const usable = useCallback((e: FolderEntry) => e.dir || request.kind !== 'folder', [request.kind]);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLUListElement>(null);
  const focusFirst = useRef(false);
  useEffect(() => {
    const first = Math.max(0, shown.findIndex(usable));
    setActive(first);
    if (entries !== null && focusFirst.current) {
      focusFirst.current = false;
      requestAnimationFrame(() => list.current?.querySelector<HTMLElement>('.entry[tabindex="0"]')?.focus());
    }
    // A new listing starts at its first entry.
  }, [shown, entries, usable]);

  const answer = (paths: string[] | null) => {
    dialogs.answer(request.id, paths).then(onDone, (e: unknown) => {
      setError(messageOf(e));
      onDone();
    });
  };

  const choose = () => {
    if (request.kind === 'folder') answer(selected.length === 1 ? selected : [folder]);
    else if (request.kind === 'save') answer([join(folder, name)]);
    else answer(selected);
  };

  const enter = (path: string) => {
    setFolder(path);
    setSelected([]);
  };

  const pick = (entry: FolderEntry) => {
    const path = join(folder, entry.name);
    if (entry.dir) {
      if (request.kind === 'folder') setSelected((s) => (s[0] === path ? [] : [path]));
      else enter(path);
    } else if (request.kind === 'save') {
      setName(entry.name);
    } else if (request.kind === 'open-multiple') {
      setSelected((s) => (s.includes(path) ? s.filter((p) => p !== path) : [...s, path]));
    } else {
      setSelected([path]);
    }
  };

  const open = (entry: FolderEntry) => {
    const path = join(folder, entry.name);
    if (entry.dir) enter(path);
    else if (request.kind === 'open') answer([path]);
  };

  const onListKey = (e: React.KeyboardEvent) => {
    const at = active;
    if (at >= shown.length || !usable(shown[at])) return;
    const step = (from: number, by: number) => {
      for (let i = from + by; i >= 0 && i < shown.length; i += by) if (usable(shown[i])) return i;
      return from;
    };
    let next = at;
    if (e.key === 'ArrowDown') next = step(at, 1);
    else if (e.key === 'ArrowUp') next = step(at, -1);
    else if (e.key === 'Home') next = step(-1, 1);
    else if (e.key === 'End') next = step(shown.length, -1);
    else if (e.key === 'Enter') {
      // Enter opens: a folder shows its contents, a file is chosen where one file is asked for.
      e.preventDefault();
      const entry = shown[at];
      if (entry.dir) focusFirst.current = true;
      if (entry.dir || request.kind === 'open') open(entry);
      else pick(entry);
      return;
    } else if (e.key === 'Backspace' && folder !== '/') {
      e.preventDefault();
      focusFirst.current = true;
      enter(parentOf(folder));
      return;
    } else return;
    e.preventDefault();
    setActive(next);
    list.current?.querySelectorAll<HTMLElement>('.entry')[next]?.focus();
  };

  const validName = name !== '' && !name.includes('/') && name !== '.' && name !== '..';
  const canChoose = request.kind === 'folder' || (request.kind === 'save' ? validName : selected.length > 0);
  const title = request.title || chooseLabel[request.kind];

  return (
    <Modal
      labelledBy="file-dialog-title"
      onClose={() => answer(null)}
      className="dialog file-dialog"
      initialFocus=".dialog-cancel"
    >
      <h2 id="file-dialog-title" className="dialog-title">
        {title}
      </h2>
      <DialogPath
        folder={folder}
        location={location}
        onLocation={setLocation}
        onEnter={enter}
        onUp={() => enter(parentOf(folder))}
        onError={setError}
      />
      {request.shortcuts && request.shortcuts.length > 0 && (
        <DialogPlaces shortcuts={request.shortcuts} folder={folder} onEnter={enter} />
      )}
      <ul
        ref={list}
        className="dialog-entries"
        aria-label="Folder contents"
        aria-busy={entries === null}
        data-folder={entries === null ? undefined : folder}
        onKeyDown={onListKey}
      >
        {entries !== null && shown.length === 0 && <li className="muted dialog-empty">This folder is empty.</li>}
        {shown.map((e, i) => {
          const path = join(folder, e.name);
          return (
            <li key={e.name}>
              <button
                type="button"
                className={`entry${selected.includes(path) ? ' selected' : ''}`}
                aria-pressed={selected.includes(path)}
                // A folder chooser lists the files for orientation only.
                disabled={!usable(e)}
                tabIndex={i === active ? 0 : -1}
                onFocus={() => setActive(i)}
                onClick={() => pick(e)}
                onDoubleClick={() => open(e)}
              >
                {e.dir ? <Folder size={16} aria-hidden="true" /> : <File size={16} aria-hidden="true" />}
                {e.dir ? `${e.name}/` : e.name}
              </button>
            </li>
          );
        })}
      </ul>
      {request.kind === 'folder' && selected.length === 0 && (
        <p className="muted small">Choose to use the folder shown above.</p>
      )}
      {request.kind === 'open-multiple' && selected.length > 0 && (
        <p className="muted small">{`${formatCount(selected.length, 'file')} selected`}</p>
      )}
      {request.filters && request.filters.length > 1 && (
        <label className="field">
          <span>File type</span>
          <select value={filterIndex} onChange={(e) => setFilterIndex(Number(e.target.value))}>
            {request.filters.map((f, i) => (
              <option key={f.name} value={i}>
                {f.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {request.kind === 'save' && (
        <label className="field">
          <span>File name</span>
          <input value={name} onChange={(ev) => setName(ev.target.value)} autoComplete="off" />
        </label>
      )}
      {error && <div className="field-error">{error}</div>}
      <div className="dialog-actions">
        <button type="button" className="button secondary dialog-cancel" onClick={() => answer(null)}>
          Cancel
        </button>
        <button type="button" className="button primary" onClick={choose} disabled={!canChoose}>
          {request.kind === 'save' ? 'Save' : 'Choose'}
        </button>
      </div>
    </Modal>
  );
}

export function DialogHost({ bridge, dialogs }: { bridge: Bridge; dialogs: InPageDialogs }) {
  const [queue, setQueue] = useState<DialogRequest[]>([]);

  const refresh = useCallback(() => {
    dialogs.pending().then(
      (list) => setQueue(list ?? []),
      () => undefined,
    );
  }, [dialogs]);

  useEffect(() => {
    refresh();
    const offDialog = bridge.on('dialog', refresh);
    // A dialog asked for while the event stream was not yet (or no longer) open is only found by
    // asking again once it is.
    const offConnected = bridge.on(EVENTS_CONNECTED, refresh);
    return () => {
      offDialog();
      offConnected();
    };
  }, [bridge, refresh]);

  // While a dialog shows, check that it is still pending.
  const current = queue[0];
  useEffect(() => {
    if (!current) return;
    const timer = setInterval(refresh, RECHECK_MS);
    return () => clearInterval(timer);
  }, [current, refresh]);

  if (!current) return null;
  return <FileDialog key={current.id} request={current} dialogs={dialogs} onDone={refresh} />;
}

// The photo viewer: the preview, position in the list it came from (across pages), status,
// details and the actions on the original.

import { ChevronLeft, ChevronRight, ImageOff, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import type { Api, Category, Photo, PhotoDetail } from '../../api';
import { messageOf } from '../../errors';
import { formatNumber } from '../../format';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { mediaUrl } from '../../media';
import type { ViewerList } from '../../shell/context';
import { Modal } from '../Modal';
import { hasThumbnail, problemOf, UNREADABLE_LABEL } from '../PhotoThumb';
import {
  ActionsSection,
  AssignSection,
  DetailsSection,
  SuggestionsSection,
  TagsSection,
  type Acting,
} from './sections';

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.matches('input, textarea, select, [contenteditable="true"], [role="listbox"], [role="listbox"] *');
}

export function PhotoViewer({
  api,
  list,
  index: startIndex,
  categories,
  album,
  busy,
  modelActive = false,
  onClose,
  onChanged,
  onRemoveFromAlbum,
}: {
  api: Api;
  list: ViewerList;
  index: number;
  categories: Category[];
  album: string;
  busy: boolean;
  /** A model is active, so categories can be suggested. */
  modelActive?: boolean;
  onClose: () => void;
  /** The catalog changed through the viewer: refresh the shell. */
  onChanged: () => Promise<void>;
  onRemoveFromAlbum: (photo: Photo) => void;
}) {
  const [page, setPage] = useState({ photos: list.photos, offset: list.offset });
  const [position, setPosition] = useState(list.offset + startIndex);
  const [detail, setDetail] = useState<PhotoDetail | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [assignTo, setAssignTo] = useState('');
  const [working, setWorking] = useState(false);
  const [reload, setReload] = useState(0);
  const opening = useLatestRequest();
  const paging = useLatestRequest();

  const local = position - page.offset;
  const record: Photo | undefined = page.photos[local];
  const total = Math.max(list.total, page.offset + page.photos.length);

  // Moving past the loaded page loads the page that holds the wanted photo.
  useEffect(() => {
    if (record || !list.load) return;
    const current = paging.begin();
    const offset = Math.floor(position / list.limit) * list.limit;
    list.load(offset).then(
      (photos) => current() && setPage({ photos, offset }),
      (e) => current() && setError(messageOf(e)),
    );
  }, [record, position, list, paging]);

  // Another photo: its own notes and suggestions. A reopen after a change keeps the note that
  // reports the change.
  const recordId = record?.id;
  useEffect(() => {
    setNote('');
  }, [recordId]);

  useEffect(() => {
    if (!record) return;
    const current = opening.begin();
    setAssignTo(record.category || '');
    api.detail(record.id).then(
      (d) => {
        if (!current()) return;
        setDetail(d);
        setAssignTo(d.category || '');
      },
      (e) => current() && setError(messageOf(e)),
    );
  }, [api, record, reload, opening]);

  const move = useCallback(
    (step: number) => {
      setError('');
      setPosition((p) => Math.min(Math.max(0, p + step), total - 1));
    },
    [total],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (inTextField(e.target) || e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.key === 'ArrowLeft') {
        e.preventDefault();
        move(-1);
      } else if (e.key === 'ArrowRight') {
        e.preventDefault();
        move(1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [move]);

  const panel = useRef<HTMLElement>(null);
  const run = async (action: () => Promise<unknown>, after?: string) => {
    // The control is disabled while its action runs, which takes the focus from it: it gets
    // the focus back once it is enabled again, so the keyboard stays in the viewer.
    const control = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setWorking(true);
    setError('');
    setNote('');
    try {
      await action();
      if (after) setNote(after);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setWorking(false);
      requestAnimationFrame(() => {
        const dialog = panel.current?.closest<HTMLElement>('[role="dialog"]');
        if (!dialog || dialog.contains(document.activeElement)) return;
        const usable =
          control && control.isConnected && dialog.contains(control) && !(control as HTMLButtonElement).disabled;
        (usable ? control : dialog).focus();
      });
    }
  };

  const shown: PhotoDetail | undefined = detail && record && detail.id === record.id ? detail : record;
  const id = record?.id;
  const reopen = async () => {
    await onChanged();
    setReload((n) => n + 1);
  };

  const acting = (photo: PhotoDetail): Acting => ({ api, shown: photo, busy, working, run, reopen });

  const unknown = !shown;
  const status = unknown ? (
    <p className="viewer-status">Loading…</p>
  ) : shown.problem ? (
    <p className="viewer-status error" role="alert">
      {shown.problem}
    </p>
  ) : shown.present ? (
    <p className="viewer-status ok">Original file available</p>
  ) : (
    <p className="viewer-status warn">Original unavailable. Locate its source in Settings.</p>
  );

  return (
    <Modal
      labelledBy="viewer-title"
      onClose={onClose}
      className="viewer"
      backdrop="viewer-backdrop"
      initialFocus=".viewer-close"
    >
      <header className="viewer-bar">
        <h2 id="viewer-title" className="viewer-title" title={shown?.name}>
          {shown?.name || 'Photo'}
        </h2>
        <span className="viewer-position" data-testid="viewer-position">
          {formatNumber(position + 1)} / {formatNumber(total)}
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label="Previous photo"
          disabled={position <= 0}
          onClick={() => move(-1)}
        >
          <ChevronLeft size={18} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="Next photo"
          disabled={position >= total - 1}
          onClick={() => move(1)}
        >
          <ChevronRight size={18} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button viewer-close" aria-label="Close viewer" onClick={onClose}>
          <X size={18} aria-hidden="true" />
        </button>
      </header>
      <div className="viewer-body">
        <div className="viewer-stage">
          {shown && !hasThumbnail(shown) ? (
            <div className="viewer-placeholder">
              <ImageOff size={48} aria-hidden="true" />
              <p className="viewer-placeholder-title">{UNREADABLE_LABEL}</p>
              <p>{problemOf(shown)}</p>
            </div>
          ) : (
            id && <img key={id} src={mediaUrl('preview', id)} alt={shown?.name ?? ''} />
          )}
        </div>
        <aside className="viewer-info" aria-label="Photo information" ref={panel}>
          {status}
          {error && (
            <p className="field-error" role="alert">
              {error}
            </p>
          )}
          {note && (
            <p className="viewer-note" role="status">
              {note}
            </p>
          )}
          {shown && !unknown && <DetailsSection shown={shown} />}
          {shown && (
            <AssignSection {...acting(shown)} categories={categories} assignTo={assignTo} onAssignTo={setAssignTo} />
          )}
          {shown && !unknown && modelActive && <SuggestionsSection key={shown.id} {...acting(shown)} />}
          {shown?.tags && <TagsSection tags={shown.tags} />}
          {shown && !unknown && (
            <ActionsSection {...acting(shown)} inAlbum={!!album} onRemoveFromAlbum={() => onRemoveFromAlbum(shown)} />
          )}
        </aside>
      </div>
    </Modal>
  );
}

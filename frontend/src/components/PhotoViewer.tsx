// The photo viewer: the preview, position in the list it came from (across pages), status,
// details and the actions on the original.

import { ChevronLeft, ChevronRight, Copy, FolderOpen, ImageOff, Search, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import type { Api, Category, Match, Photo, PhotoDetail } from '../api';
import { messageOf } from '../errors';
import { formatNumber, formatValue, labelOf } from '../format';
import { mediaUrl } from '../media';
import type { ViewerList } from '../shell/context';
import { useLatestRequest } from '../hooks/useLatestRequest';
import { Modal } from './Modal';
import { hasThumbnail, problemOf, UNREADABLE_LABEL } from './PhotoThumb';

const hiddenKeys = new Set(['width', 'height', 'orientation']);

/** The details rows of PHOTO: dimensions, category, distance, then the other metadata. */
export function detailRows(photo: Photo): [string, string][] {
  const m = photo.metadata ?? {};
  const side = (v: unknown) => (typeof v === 'number' && v > 0 ? String(v) : '—');
  const rows: [string, string][] = [['Dimensions', `${side(m.width)} × ${side(m.height)}`]];
  rows.push(['Category', (photo.categoryName || 'Uncategorized') + (photo.manual ? ' · manual' : '')]);
  if (typeof photo.distance === 'number') rows.push(['Distance', photo.distance.toFixed(3)]);
  for (const [key, value] of Object.entries(m)) {
    if (hiddenKeys.has(key) || value === null || value === '') continue;
    rows.push([labelOf(key), formatValue(value)]);
  }
  return rows;
}

// The asynchronous clipboard needs a secure context, which a custom scheme may not count as.
async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Fall through to the selection copy.
    }
  }
  const before = document.activeElement as HTMLElement | null;
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'sr-only';
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  before?.focus();
  if (!copied) throw new Error('the clipboard is not available');
}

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
  const [suggested, setSuggested] = useState<Match[] | null>(null);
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
    setSuggested(null);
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
          {shown && !unknown && (
            <section>
              <h3 className="info-heading">Details</h3>
              <dl className="details">
                {detailRows(shown).map(([k, v]) => (
                  <div key={k} className="details-row">
                    <dt>{k}</dt>
                    <dd>{v}</dd>
                  </div>
                ))}
              </dl>
            </section>
          )}
          {shown && (
            <section>
              <h3 className="info-heading">Assign to</h3>
              <div className="row">
                <select aria-label="Assign to" value={assignTo} onChange={(e) => setAssignTo(e.target.value)}>
                  <option value="">Uncategorized</option>
                  {categories.map((c) => (
                    <option key={c.id} value={c.id}>
                      {c.name}
                    </option>
                  ))}
                </select>
                <button
                  type="button"
                  className="button secondary small"
                  disabled={busy || working}
                  onClick={() =>
                    run(async () => {
                      await api.assign(shown.id, assignTo);
                      await reopen();
                    }, 'Assignment saved.')
                  }
                >
                  Assign
                </button>
                <button
                  type="button"
                  className="button quiet small"
                  disabled={busy || working}
                  onClick={() =>
                    run(async () => {
                      await api.undo();
                      await reopen();
                    })
                  }
                >
                  Undo
                </button>
              </div>
            </section>
          )}
          {shown && !unknown && modelActive && (
            <section>
              <h3 className="info-heading">Suggestions</h3>
              <button
                type="button"
                className="button secondary small"
                disabled={working}
                onClick={() => run(async () => setSuggested(await api.suggestions(shown.id)))}
              >
                Suggest categories
              </button>
              {suggested && (
                <ul className="tag-list" aria-label="Suggested categories">
                  {suggested.map((m) => (
                    <li key={m.id}>
                      <button
                        type="button"
                        className="button quiet small"
                        disabled={busy || working}
                        onClick={() =>
                          run(async () => {
                            await api.assign(shown.id, m.id);
                            await reopen();
                          }, 'Assignment saved.')
                        }
                      >
                        {m.name} <span className="muted">{m.distance.toFixed(3)}</span>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          )}
          {shown?.tags && (
            <section>
              <h3 className="info-heading">Tags &amp; text</h3>
              {shown.tags.length === 0 ? (
                <p className="muted">No detected tags.</p>
              ) : (
                <ul className="tag-list">
                  {shown.tags.map((t, i) => (
                    <li key={`${t.name}-${i}`}>
                      <span>{t.name}</span>
                      <span className="muted">
                        {' '}
                        {t.source} · {Math.round(t.confidence * 100)}%
                      </span>
                      {t.text && <div className="muted">{t.text}</div>}
                    </li>
                  ))}
                </ul>
              )}
            </section>
          )}
          {shown && !unknown && (
            <section className="viewer-actions">
              {shown.present ? (
                <button
                  type="button"
                  className="button secondary"
                  disabled={working}
                  onClick={() => run(() => api.reveal(shown.id))}
                >
                  <FolderOpen size={16} aria-hidden="true" />
                  Reveal original
                </button>
              ) : (
                <button
                  type="button"
                  className="button secondary"
                  disabled={busy || working}
                  onClick={() =>
                    run(async () => {
                      await api.locateOriginal(shown.id);
                      await reopen();
                    })
                  }
                >
                  <Search size={16} aria-hidden="true" />
                  Locate original…
                </button>
              )}
              <button
                type="button"
                className="button secondary"
                disabled={working}
                onClick={() =>
                  run(async () => {
                    const link = await api.checkOriginal(shown.id);
                    await copyText(link);
                  }, 'Photo link copied.')
                }
              >
                <Copy size={16} aria-hidden="true" />
                Copy photo link
              </button>
              {album && (
                <button
                  type="button"
                  className="button secondary danger-text"
                  disabled={busy || working}
                  onClick={() => onRemoveFromAlbum(shown)}
                >
                  <Trash2 size={16} aria-hidden="true" />
                  Remove from album
                </button>
              )}
            </section>
          )}
        </aside>
      </div>
    </Modal>
  );
}

// The photo viewer: the preview, position in the list it came from (across pages), status,
// details and the actions on the original.

import { useEffect, useRef, useState } from 'react';

import type { Api, Category, Photo, PhotoDetail } from '../../api';
import { messageOf } from '../../errors';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import type { ViewerList } from '../../shell/context';
import { Modal } from '../Modal';
import {
  ActionsSection,
  AlbumSection,
  AssignSection,
  DetailsSection,
  SuggestionsSection,
  TagsSection,
  type Acting,
} from './sections';
import { useViewerPosition } from './useViewerPosition';
import { ViewerBar, ViewerStage, ViewerStatus } from './ViewerParts';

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
  const [detail, setDetail] = useState<PhotoDetail | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [assignTo, setAssignTo] = useState('');
  const [working, setWorking] = useState(false);
  const [reload, setReload] = useState(0);
  const opening = useLatestRequest();

  const { record, position, total, move } = useViewerPosition(list, startIndex, setError);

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
  const reopen = async () => {
    await onChanged();
    setReload((n) => n + 1);
  };

  const acting = (photo: PhotoDetail): Acting => ({ api, shown: photo, busy, working, run, reopen });

  const unknown = !shown;
  return (
    <Modal
      labelledBy="viewer-title"
      onClose={onClose}
      className="viewer"
      backdrop="viewer-backdrop"
      initialFocus=".viewer-close"
    >
      <ViewerBar name={shown?.name} position={position} total={total} onMove={move} onClose={onClose} />
      <div className="viewer-body">
        <ViewerStage shown={shown} />
        <aside className="viewer-info" aria-label="Photo information" ref={panel}>
          <ViewerStatus shown={shown} />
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
          {shown && !unknown && <AlbumSection key={`albums-${shown.id}`} {...acting(shown)} />}
          {shown?.tags && <TagsSection tags={shown.tags} />}
          {shown && !unknown && (
            <ActionsSection {...acting(shown)} inAlbum={!!album} onRemoveFromAlbum={() => onRemoveFromAlbum(shown)} />
          )}
        </aside>
      </div>
    </Modal>
  );
}

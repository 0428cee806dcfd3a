// The one confirmation dialog: naming an album, saving a search, or confirming a removal, a
// category's deletion or an export.

import { useState } from 'react';

import type { Confirmation } from '../shell/context';
import { ALBUM_NAME_MAX, AlbumNameForm } from './AlbumPicker';
import { ExportSummary, exportTitle } from './ExportDialog';
import { Modal } from './Modal';

const CATEGORY_NAME_MAX = 100;
const DESCRIPTION_MAX = 2048;

/** Saving the current search: as an album (a name), or as a category (a name and, for a search
 *  without text, a description). */
function SearchSaveDialog({
  request,
  onClose,
}: {
  request: Extract<Confirmation, { kind: 'search-album' | 'search-category' }>;
  onClose: () => void;
}) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [working, setWorking] = useState(false);
  const category = request.kind === 'search-category';
  const askDescription = category && request.askDescription;
  const ready = name.trim() !== '' && (!askDescription || description.trim() !== '') && !working;
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!ready) return;
    setWorking(true);
    const ok = category ? await request.save(name.trim(), description.trim()) : await request.save(name.trim());
    setWorking(false);
    if (ok) onClose();
  };
  return (
    <Modal labelledBy="confirm-title" onClose={onClose}>
      <form className="dialog-form" onSubmit={submit}>
        <h2 id="confirm-title" className="dialog-title">
          {request.title}
        </h2>
        <label className="field">
          <span>Name</span>
          <input
            value={name}
            required
            maxLength={category ? CATEGORY_NAME_MAX : ALBUM_NAME_MAX}
            autoComplete="off"
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        {askDescription && (
          <label className="field">
            <span>Category description</span>
            <textarea
              value={description}
              required
              maxLength={DESCRIPTION_MAX}
              rows={3}
              onChange={(e) => setDescription(e.target.value)}
            />
          </label>
        )}
        <div className="dialog-actions">
          <button type="button" className="button secondary" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={!ready}>
            Save
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function ConfirmDialog({
  request,
  onSaveAlbum,
  onClose,
}: {
  request: Confirmation;
  onSaveAlbum: (name: string, request: Extract<Confirmation, { kind: 'album' }>) => Promise<boolean>;
  onClose: () => void;
}) {
  const [working, setWorking] = useState(false);

  if (request.kind === 'search-album' || request.kind === 'search-category') {
    return <SearchSaveDialog request={request} onClose={onClose} />;
  }

  if (request.kind === 'album') {
    const save = async (name: string) => {
      if (working) return;
      setWorking(true);
      const ok = await onSaveAlbum(name, request);
      setWorking(false);
      if (ok) onClose();
    };
    return (
      <Modal labelledBy="confirm-title" onClose={onClose}>
        <AlbumNameForm
          heading={
            <h2 id="confirm-title" className="dialog-title">
              {request.title}
            </h2>
          }
          disabled={working}
          onSave={(name) => void save(name)}
          onCancel={onClose}
        />
      </Modal>
    );
  }

  const confirm = async () => {
    setWorking(true);
    onClose();
    await request.confirm();
  };
  if (request.kind === 'export') {
    return (
      <Modal labelledBy="confirm-title" onClose={onClose} initialFocus=".dialog-cancel">
        <h2 id="confirm-title" className="dialog-title">
          {exportTitle(request.preview)}
        </h2>
        <ExportSummary preview={request.preview} />
        <div className="dialog-actions">
          <button type="button" className="button secondary dialog-cancel" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="button primary"
            onClick={confirm}
            disabled={working || request.preview.total === 0}
          >
            Copy photos
          </button>
        </div>
      </Modal>
    );
  }
  return (
    <Modal labelledBy="confirm-title" onClose={onClose} initialFocus=".dialog-cancel">
      <h2 id="confirm-title" className="dialog-title">
        {request.title}
      </h2>
      <p className="dialog-text">{request.text}</p>
      <div className="dialog-actions">
        <button type="button" className="button secondary dialog-cancel" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button danger" onClick={confirm} disabled={working}>
          Confirm
        </button>
      </div>
    </Modal>
  );
}

// Choosing the album photos go to: one of the existing albums, or a new one named here. Saving
// under an existing album's name adds to that album, as everywhere else. The viewer shows it in
// its panel; the duplicates and the grid's selection show it in a dialog.

import { useState } from 'react';

import type { Album } from '../api';
import { Modal } from './Modal';
import './selection/selection.css';

export const ALBUM_NAME_MAX = 100;

/**
 * The existing albums with "Add", and a new album's name. INLINE: one row each, the name's
 * button labelled "Create" (the viewer's panel). Otherwise a dialog's fields: the existing
 * albums under "Existing album", a new one's name under "Name", saved with "Save" beside "Cancel".
 */
export function AlbumPicker({
  albums,
  disabled,
  onPick,
  onCancel,
  initialName = '',
  inline = false,
}: {
  albums: readonly Album[];
  disabled: boolean;
  /** Adds the photos to the album of NAME (trimmed, never empty). */
  onPick: (name: string) => void;
  onCancel: () => void;
  initialName?: string;
  inline?: boolean;
}) {
  const [chosen, setChosen] = useState(albums[0]?.id ?? '');
  const [name, setName] = useState(initialName);
  const picked = albums.find((a) => a.id === chosen) ?? albums[0];
  const trimmed = name.trim();
  const existing = albums.length > 0 && (
    <div className="row">
      <select aria-label="Album" value={picked?.id ?? ''} onChange={(e) => setChosen(e.target.value)}>
        {albums.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
      </select>
      <button
        type="button"
        className="button secondary small"
        disabled={disabled || !picked}
        onClick={() => picked && onPick(picked.name)}
      >
        Add
      </button>
    </div>
  );
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (trimmed && !disabled) onPick(trimmed);
  };

  if (inline) {
    return (
      <div className="viewer-albums">
        {existing}
        <form className="row" onSubmit={submit}>
          <input
            aria-label="New album name"
            placeholder="New album"
            value={name}
            maxLength={ALBUM_NAME_MAX}
            autoComplete="off"
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" className="button secondary small" disabled={disabled || !trimmed}>
            Create
          </button>
        </form>
        <button type="button" className="button quiet small" onClick={onCancel}>
          Cancel
        </button>
      </div>
    );
  }
  return (
    <>
      {existing && (
        <div className="field album-existing">
          <span>Existing album</span>
          {existing}
        </div>
      )}
      <AlbumNameForm initialName={initialName} disabled={disabled} onSave={onPick} onCancel={onCancel} />
    </>
  );
}

/** A new album's name under "Name", saved with "Save" beside "Cancel"; HEADING, when given, opens
 *  the form. */
export function AlbumNameForm({
  heading,
  initialName = '',
  disabled,
  onSave,
  onCancel,
}: {
  heading?: React.ReactNode;
  initialName?: string;
  disabled: boolean;
  /** Called with the name trimmed, never empty. */
  onSave: (name: string) => void;
  onCancel: () => void;
}) {
  const [name, setName] = useState(initialName);
  const trimmed = name.trim();
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (trimmed && !disabled) onSave(trimmed);
  };
  return (
    <form className="dialog-form" onSubmit={submit}>
      {heading}
      <label className="field">
        <span>Name</span>
        <input
          value={name}
          required
          maxLength={ALBUM_NAME_MAX}
          autoComplete="off"
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <div className="dialog-actions">
        <button type="button" className="button secondary" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" className="button primary" disabled={!trimmed || disabled}>
          Save
        </button>
      </div>
    </form>
  );
}

/** A dialog that adds photos to an album through the picker; SAVE says whether it worked, and
 *  the dialog closes when it did. */
export function AlbumDialog({
  title,
  text,
  albums,
  initialName,
  save,
  onClose,
}: {
  title: string;
  text: string;
  albums: readonly Album[];
  initialName?: string;
  save: (name: string) => Promise<boolean>;
  onClose: () => void;
}) {
  const [working, setWorking] = useState(false);
  const pick = async (name: string) => {
    if (working) return;
    setWorking(true);
    const ok = await save(name);
    setWorking(false);
    if (ok) onClose();
  };
  return (
    <Modal labelledBy="album-dialog-title" onClose={onClose}>
      <h2 id="album-dialog-title" className="dialog-title">
        {title}
      </h2>
      <p className="dialog-text">{text}</p>
      <AlbumPicker
        albums={albums}
        disabled={working}
        initialName={initialName}
        onPick={(name) => void pick(name)}
        onCancel={onClose}
      />
    </Modal>
  );
}

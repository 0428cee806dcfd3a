// After a keeper is chosen, the group's other photos gathered in one step: into an album the
// user names, or copied to a folder through the export flow. Nothing is deleted or moved; what
// to do with the others stays the user's decision, outside the program.

import { FolderOutput, ImagePlus } from 'lucide-react';
import { useState } from 'react';

import type { DuplicateGroup } from '../../api';
import { startExport } from '../../components/ExportDialog';
import { Modal } from '../../components/Modal';
import { formatCount } from '../../format';
import { useShell } from '../../shell/context';
import { filterOf, initialViewState } from '../../shell/views';
import { othersOf, REVIEW_ALBUM } from './duplicates';

const ALBUM_NAME_MAX = 100;

function AlbumDialog({ others, onClose }: { others: string[]; onClose: () => void }) {
  const shell = useShell();
  const [name, setName] = useState(REVIEW_ALBUM);
  const [working, setWorking] = useState(false);
  const trimmed = name.trim();
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!trimmed || working) return;
    setWorking(true);
    const ok = await shell.change(
      () => shell.api.saveAlbum(trimmed, filterOf(initialViewState), others),
      `${formatCount(others.length, 'photo')} added to the album ${trimmed}. Original files are unchanged.`,
    );
    setWorking(false);
    if (ok) onClose();
  };
  return (
    <Modal labelledBy="collect-title" onClose={onClose}>
      <form className="dialog-form" onSubmit={submit}>
        <h2 id="collect-title" className="dialog-title">
          Add the other {formatCount(others.length, 'photo')} to an album
        </h2>
        <p className="dialog-text">
          An album that already has this name keeps its photos and gains these. No file is moved or deleted.
        </p>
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
          <button type="button" className="button secondary" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={!trimmed || working}>
            Save
          </button>
        </div>
      </form>
    </Modal>
  );
}

/** The two ways to gather the photos of GROUP other than its keeper. */
export function CollectOthers({ group, busy, intro }: { group: DuplicateGroup; busy: boolean; intro?: boolean }) {
  const shell = useShell();
  const [naming, setNaming] = useState(false);
  const others = othersOf(group);
  if (others.length === 0) return null;
  const exportOthers = () => void startExport(shell, { filter: filterOf(initialViewState), ids: others, group: false });
  return (
    <div className="dup-collect" role="group" aria-label="The other photos of this group">
      {intro && (
        <p className="help">
          Gather the other {formatCount(others.length, 'photo')} of this group to look at again or remove yourself.
        </p>
      )}
      <button type="button" className="button secondary small" disabled={busy} onClick={() => setNaming(true)}>
        <ImagePlus size={16} aria-hidden="true" />
        Add others to album…
      </button>
      <button type="button" className="button secondary small" disabled={busy} onClick={exportOthers}>
        <FolderOutput size={16} aria-hidden="true" />
        Export others…
      </button>
      {naming && <AlbumDialog others={others} onClose={() => setNaming(false)} />}
    </div>
  );
}

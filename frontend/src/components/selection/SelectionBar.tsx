// What a grid's selection can do, above the grid while photos are selected: assign them a
// category in one step (undone in one step), add them to an album, take them out of the album
// shown, export them, compare two, or clear the selection.

import { Columns2, FolderMinus, FolderOutput, ListPlus, Tags, Undo2, X } from 'lucide-react';
import { useState } from 'react';

import type { Album } from '../../api';
import { formatCount } from '../../format';
import { useShell } from '../../shell/context';
import { filterOf, initialViewState } from '../../shell/views';
import { CompareDialog } from '../../views/duplicates/CompareDialog';
import { AlbumDialog } from '../AlbumPicker';
import { CategorySelect } from '../controls';
import { startExport } from '../ExportDialog';
import { MAX_ASSIGN } from './selection';
import type { Selection } from './useSelection';
import './selection.css';

/** The service's own words for a selection it refuses. */
const INVALID_SELECTION = 'invalid photo selection';

export function SelectionBar({
  selection,
  album,
  group,
}: {
  selection: Selection;
  /** The album the grid shows: its photos can be taken out of it. */
  album?: Album;
  /** Whether an export gives each category its own folder. */
  group: boolean;
}) {
  const shell = useShell();
  const { api, busy, data } = shell;
  const [category, setCategory] = useState('');
  const [naming, setNaming] = useState(false);
  const [compared, setCompared] = useState<string[] | null>(null);
  // The last assignment made here, until it is undone or the selection moves on.
  const [assigned, setAssigned] = useState<string | null>(null);
  const { count } = selection;
  if (count === 0 && !assigned) return null;
  const photos = formatCount(count, 'photo');

  const assign = async () => {
    const name = category ? (data.categories.find((c) => c.id === category)?.name ?? '') : 'Uncategorized';
    let n = 0;
    const ok = await shell.change(async () => {
      if (count > MAX_ASSIGN) throw new Error(INVALID_SELECTION);
      const ids = await selection.ids();
      n = ids.length;
      await api.assignMany(ids, category);
      // The bar tells of it, beside its undo.
    }, '');
    if (ok) {
      setAssigned(`${formatCount(n, 'photo')} assigned to ${name}.`);
      selection.clear();
    }
  };

  const undo = async () => {
    if (await shell.change(() => api.undo(), 'Assignment undone.')) setAssigned(null);
  };

  const saveAlbum = async (name: string) => {
    const chosen = await selection.chosen();
    return shell.change(
      () => api.saveAlbum(name, chosen.filter ?? filterOf(initialViewState), chosen.ids),
      'Album saved.',
    );
  };

  const removeFromAlbum = async (from: Album) => {
    const ok = await shell.change(
      async () => {
        for (const id of await selection.ids()) await api.removeAlbumPhoto(from.id, id);
      },
      count === 1
        ? 'Photo removed from album. Original file unchanged.'
        : `${photos} removed from album. Original files unchanged.`,
    );
    if (ok) selection.clear();
  };

  const exportSelection = async () => {
    const chosen = await selection.chosen();
    await startExport(shell, { filter: chosen.filter ?? filterOf(initialViewState), ids: chosen.ids, group });
  };

  const compare = async () => setCompared(await selection.ids());

  return (
    <div className="selection-bar" role="toolbar" aria-label="Selection">
      {count === 0 ? (
        <span className="selection-count" role="status">
          {assigned}
        </span>
      ) : (
        <>
          <span className="selection-count tabular" role="status">
            {photos} selected
          </span>
          <CategorySelect
            label="Category for the selection"
            all="Uncategorized"
            categories={data.categories}
            value={category}
            onChange={setCategory}
            labelClassName="sr-only"
          />
          <button type="button" className="button primary small" disabled={busy} onClick={() => void assign()}>
            <Tags size={16} aria-hidden="true" />
            Assign
          </button>
          <button type="button" className="button secondary small" disabled={busy} onClick={() => setNaming(true)}>
            <ListPlus size={16} aria-hidden="true" />
            Add to album…
          </button>
          {album && (
            <button
              type="button"
              className="button secondary small"
              disabled={busy}
              onClick={() => void removeFromAlbum(album)}
            >
              <FolderMinus size={16} aria-hidden="true" />
              Remove from album
            </button>
          )}
          <button
            type="button"
            className="button secondary small"
            disabled={busy}
            onClick={() => void exportSelection()}
          >
            <FolderOutput size={16} aria-hidden="true" />
            Export…
          </button>
          <button
            type="button"
            className="button secondary small"
            disabled={count !== 2}
            title={count === 2 ? undefined : 'Select two photos to compare them'}
            onClick={() => void compare()}
          >
            <Columns2 size={16} aria-hidden="true" />
            Compare
          </button>
        </>
      )}
      {assigned && (
        <button type="button" className="button quiet small" disabled={busy} onClick={() => void undo()}>
          <Undo2 size={16} aria-hidden="true" />
          Undo assignment
        </button>
      )}
      {count > 0 && (
        <button type="button" className="button quiet small" onClick={selection.clear}>
          <X size={16} aria-hidden="true" />
          Clear selection
        </button>
      )}
      {naming && (
        <AlbumDialog
          title={`Add ${photos} to an album`}
          text="An album that already has this name keeps its photos and gains these."
          albums={data.albums}
          save={saveAlbum}
          onClose={() => setNaming(false)}
        />
      )}
      {compared && compared.length === 2 && (
        <CompareDialog api={api} group={{ photos: compared }} busy={busy} onClose={() => setCompared(null)} />
      )}
    </div>
  );
}

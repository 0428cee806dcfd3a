// After a keeper is chosen, the group's other photos gathered in one step: into an album the
// user names, or copied to a folder through the export flow. Nothing is deleted or moved; what
// to do with the others stays the user's decision, outside the program.

import { FolderOutput, ImagePlus } from 'lucide-react';
import { useState } from 'react';

import type { DuplicateGroup } from '../../api';
import { startExport } from '../../components/ExportDialog';
import { AlbumDialog } from '../../components/AlbumPicker';
import { formatCount } from '../../format';
import { useShell } from '../../shell/context';
import { filterOf, initialViewState } from '../../shell/views';
import { othersOf, REVIEW_ALBUM } from './duplicates';

function OthersAlbumDialog({ others, onClose }: { others: string[]; onClose: () => void }) {
  const shell = useShell();
  return (
    <AlbumDialog
      title={`Add the other ${formatCount(others.length, 'photo')} to an album`}
      text="An album that already has this name keeps its photos and gains these. No file is moved or deleted."
      albums={shell.data.albums}
      initialName={REVIEW_ALBUM}
      save={(name) =>
        shell.change(
          () => shell.api.saveAlbum(name, filterOf(initialViewState), others),
          `${formatCount(others.length, 'photo')} added to the album ${name}. Original files are unchanged.`,
        )
      }
      onClose={onClose}
    />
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
      {naming && <OthersAlbumDialog others={others} onClose={() => setNaming(false)} />}
    </div>
  );
}

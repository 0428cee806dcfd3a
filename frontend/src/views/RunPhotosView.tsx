// Run photos: the photos of one categorisation run, by outcome or by category.

import { ArrowLeft, Copy } from 'lucide-react';

import { runExport, startExport } from '../components/ExportDialog';
import { PagedPhotoGrid } from '../components/PagedPhotoGrid';
import { formatCount } from '../format';
import { useShell } from '../shell/context';
import { SearchField } from '../components/controls';

export function RunPhotosView() {
  const shell = useShell();
  const { state, page, api, busy } = shell;
  const photos = page?.photos ?? [];
  const total = page?.total ?? 0;
  const filter = shell.filter();
  const run = state.run;

  return (
    <div className="run-photos">
      <div className="toolbar">
        <button type="button" className="button secondary" onClick={() => shell.open('categorize')}>
          <ArrowLeft size={16} aria-hidden="true" />
          Run results
        </button>
        <SearchField label="Filter filenames" value={state.name} onChange={(text) => shell.update({ name: text })} />
        <span className="grid-summary muted" aria-live="polite">
          {page ? formatCount(total, 'photo') : ''}
        </span>
        {run && (
          <button
            type="button"
            className="button secondary"
            disabled={busy || total === 0}
            onClick={() => void startExport(shell, runExport(run.id))}
          >
            <Copy size={16} aria-hidden="true" />
            Export matching copies…
          </button>
        )}
      </div>
      {page && photos.length === 0 ? (
        <div className="empty-state small">
          <h2>No run photos to display</h2>
          <p>Clear the filename filter or go back to the run results.</p>
        </div>
      ) : (
        <>
          <PagedPhotoGrid
            photos={photos}
            offset={page?.offset ?? 0}
            total={total}
            label="Run photos"
            load={async (offset) => (await api.browse({ ...filter, offset })).photos}
            onMove={(offset) => shell.update({ offset })}
            filter={filter}
          />
        </>
      )}
    </div>
  );
}

// All Photos: the whole library, or one category or album of it, page by page.

import {
  ArrowLeft,
  FolderOutput,
  FolderPlus,
  FolderMinus,
  Images,
  Info,
  ListPlus,
  Pencil,
  Search,
  Trash2,
} from 'lucide-react';
import { useState } from 'react';

import { startExport } from '../components/ExportDialog';
import { ModelSetupBanner } from '../components/ModelSetupBanner';
import { PagedPhotoGrid } from '../components/PagedPhotoGrid';
import { TagFacetPanel } from '../components/TagFacetPanel';
import { DateHeading } from '../components/timeline/DateHeading';
import { DATE_NOTE, isDateSort, monthHeadings } from '../components/timeline/timeline';
import { useTimeline, useYearJump } from '../components/timeline/useTimeline';
import { YearScrubber } from '../components/timeline/YearScrubber';
import { formatCount } from '../format';
import { useShell } from '../shell/context';
import { PAGE_SIZE, type Sort } from '../api';
import { ConfirmButton, SearchField, Select } from '../components/controls';

const sorts: [Sort, string][] = [
  ['recent', 'Recently indexed'],
  ['name', 'Filename'],
  ['distance', 'Closest match'],
  ['captured-newest', 'Date taken, newest first'],
  ['captured-oldest', 'Date taken, oldest first'],
];

function CategoryToolbar({ categoryId }: { categoryId: string }) {
  const { data, open: openView } = useShell();
  const [open, setOpen] = useState(false);
  const category = data.categories.find((c) => c.id === categoryId);
  if (!category) return null;
  const siglip = data.models?.active === 'siglip2';
  let cutoffs = `CLIP cutoff ${category.clip.toFixed(3)}`;
  if (siglip) cutoffs += ` · SigLIP 2 cutoff ${category.siglip.toFixed(3)}`;
  return (
    <div className="toolbar category-toolbar">
      <button
        type="button"
        className="button quiet small"
        aria-label="Back to Categories"
        onClick={() => openView('categories')}
      >
        <ArrowLeft size={16} aria-hidden="true" />
        Categories
      </button>
      <button type="button" className="button quiet small" onClick={() => openView('search', { category: categoryId })}>
        <Search size={16} aria-hidden="true" />
        Search this category
      </button>
      <button type="button" className="button quiet small" onClick={() => openView('rules', { category: categoryId })}>
        <Pencil size={16} aria-hidden="true" />
        Edit rule
      </button>
      <button type="button" className="button quiet small" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Info size={16} aria-hidden="true" />
        Category information
      </button>
      {open && (
        <div className="category-info">
          <p>{category.query}</p>
          <p className="muted">
            {cutoffs} · {formatCount(category.examples?.length ?? 0, 'example')}
          </p>
        </div>
      )}
    </div>
  );
}

export function LibraryView() {
  const shell = useShell();
  const { state, page, ready, busy, api } = shell;
  const album = shell.data.albums.find((a) => a.id === state.album);
  const unscoped = !state.category && !state.album && state.tags.length === 0 && !state.run;
  const unfiltered = unscoped && state.name === '';
  const dated = isDateSort(state.sort);
  const timeline = useTimeline(api, shell.filter(), page?.total);
  const jump = useYearJump(page, PAGE_SIZE, (offset) => shell.update({ offset }));

  if (!ready && !page) {
    return <p className="loading">Opening your library…</p>;
  }

  if (page && page.total === 0 && unfiltered) {
    return (
      <div className="empty-state">
        <h2>Add your first photos</h2>
        {/* Files dropped on the page reach the application only in its window. */}
        <p>
          {shell.mode === 'window'
            ? 'Choose a folder or drop photos here. Ondalux keeps the originals in place.'
            : 'Choose a folder to add photos. Ondalux keeps the originals in place.'}
        </p>
        <button type="button" className="button primary" disabled={busy} onClick={() => shell.work(api.chooseFolder)}>
          <FolderPlus size={16} aria-hidden="true" />
          Choose a folder
        </button>
      </div>
    );
  }

  const photos = page?.photos ?? [];
  const total = page?.total ?? 0;
  const filter = shell.filter();
  const headings = dated ? monthHeadings(photos) : null;
  const pageOffset = page?.offset ?? 0;

  return (
    <div className="library">
      {unscoped && <ModelSetupBanner />}
      {state.category && <CategoryToolbar categoryId={state.category} />}
      <div className="toolbar">
        <SearchField label="Filter filenames" value={state.name} onChange={(text) => shell.update({ name: text })} />
        <Select label="Sort" value={state.sort} options={sorts} onChange={(v) => shell.update({ sort: v })} />
        <ConfirmButton
          className="button secondary"
          disabled={busy || total === 0}
          request={() => ({
            kind: 'album',
            title: `Add all ${formatCount(total, 'match')} to an album`,
            filter: { ...filter, offset: 0 },
            ids: null,
          })}
        >
          <ListPlus size={16} aria-hidden="true" />
          Add all to album
        </ConfirmButton>
        <button
          type="button"
          className="button secondary"
          disabled={busy || total === 0}
          // An album is one set of photos: its export keeps them side by side.
          onClick={() => startExport(shell, { filter: { ...filter, offset: 0 }, ids: null, group: !state.album })}
        >
          <FolderOutput size={16} aria-hidden="true" />
          Export all matches
        </button>
        {album && (
          <ConfirmButton
            disabled={busy}
            request={() => ({
              kind: 'remove',
              title: 'Delete this album?',
              text: 'Only the album is removed. Its photos stay in your library.',
              confirm: async () => {
                // The album's view goes with it: back to the whole library.
                if (await shell.act(() => api.deleteAlbum(album.id))) {
                  shell.open('library');
                  shell.setStatus('Album deleted. Original files unchanged.');
                }
              },
            })}
          >
            <Trash2 size={16} aria-hidden="true" />
            Delete album
          </ConfirmButton>
        )}
      </div>
      <TagFacetPanel
        api={api}
        scope={{ category: state.category, album: state.album, name: state.name }}
        picked={state.tags}
        allTags={state.allTags}
        onChange={(tags, allTags) => shell.update({ tags, allTags })}
      />
      {dated && <p className="hint">{DATE_NOTE}</p>}
      {page && photos.length === 0 && album && state.name === '' && state.tags.length === 0 ? (
        <div className="empty-state small">
          <h2>This album is empty</h2>
          <p>Add photos from All Photos or a search.</p>
          <button type="button" className="button primary" onClick={() => shell.open('library')}>
            <Images size={16} aria-hidden="true" />
            Browse photos
          </button>
        </div>
      ) : page && photos.length === 0 ? (
        <div className="empty-state small">
          <h2>No photos match</h2>
          <p>Try changing the filters or add more photos.</p>
        </div>
      ) : (
        <>
          <p className="hint">
            Select a photo, then double-click or press Enter to open it. Arrow keys move between photos. Tick a photo,
            Ctrl+click or press Space to pick several; Shift+click picks a range and Ctrl+A every match.
          </p>
          <div className="grid-summary muted" aria-live="polite">
            {page ? formatCount(total, 'photo') : ''}
          </div>
          {timeline && <YearScrubber timeline={timeline} current={jump.at} onJump={jump.jump} />}
          <PagedPhotoGrid
            photos={photos}
            offset={page?.offset ?? 0}
            total={total}
            label="Photos"
            load={async (offset) => (await api.browse({ ...filter, offset })).photos}
            onMove={(offset) => shell.update({ offset })}
            filter={filter}
            album={album}
            groupExport={!state.album}
            action={
              album
                ? {
                    label: 'Remove from album',
                    icon: <FolderMinus size={14} aria-hidden="true" />,
                    disabled: busy,
                    run: (p) =>
                      shell.change(
                        () => api.removeAlbumPhoto(album.id, p.id),
                        'Photo removed from album. Original file unchanged.',
                      ),
                  }
                : undefined
            }
            heading={
              headings
                ? (i) => {
                    const label = headings.get(i);
                    return label ? <DateHeading label={label} offset={pageOffset + i} /> : null;
                  }
                : undefined
            }
          />
        </>
      )}
    </div>
  );
}

// The sections of the viewer's information panel. Each action goes through RUN, which keeps
// the panel's busy state, its note and its error; REOPEN reloads the photo after a change.

import { Copy, FolderOpen, FolderPlus, Search, Trash2 } from 'lucide-react';
import { lazy, Suspense, useState } from 'react';

import type { Album, Api, Category, Match, PhotoDetail, Tag } from '../../api';
import { formatPosition } from '../../format';
import { AlbumPicker } from '../AlbumPicker';
import { filterOf, initialViewState } from '../../shell/views';
import { copyText, detailRows, positionOf } from './details';

// The map and its outline load only for a photo with a position.
const ViewerMap = lazy(() => import('./ViewerMap'));

export type Run = (action: () => Promise<unknown>, after?: string) => Promise<void>;

export interface Acting {
  api: Api;
  shown: PhotoDetail;
  busy: boolean;
  working: boolean;
  run: Run;
  reopen: () => Promise<void>;
}

export function DetailsSection({ shown }: { shown: PhotoDetail }) {
  const position = positionOf(shown);
  return (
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
      {position && (
        <Suspense fallback={<div className="viewer-map" />}>
          <ViewerMap
            lat={position.lat}
            lon={position.lon}
            label={`Map of where the photo was taken: ${formatPosition(position.lat, position.lon)}`}
          />
        </Suspense>
      )}
    </section>
  );
}

export function AssignSection({
  api,
  shown,
  busy,
  working,
  run,
  reopen,
  categories,
  assignTo,
  onAssignTo,
}: Acting & { categories: Category[]; assignTo: string; onAssignTo: (categoryId: string) => void }) {
  return (
    <section>
      <h3 className="info-heading">Assign to</h3>
      <div className="row">
        <select aria-label="Assign to" value={assignTo} onChange={(e) => onAssignTo(e.target.value)}>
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
  );
}

/** Adds the photo to an album through the shared picker, once the albums are read. */
export function AlbumSection({ api, shown, busy, working, run, reopen }: Acting) {
  const [albums, setAlbums] = useState<Album[] | null>(null);
  const add = (albumName: string) =>
    run(async () => {
      // The explicit id list decides the members; the filter goes unused.
      await api.saveAlbum(albumName, filterOf(initialViewState), [shown.id]);
      setAlbums(null);
      await reopen();
    }, 'Album saved.');
  const open = () => run(async () => setAlbums(await api.albums()));
  return (
    <section>
      <h3 className="info-heading">Albums</h3>
      {!albums ? (
        <button type="button" className="button secondary small" disabled={busy || working} onClick={open}>
          <FolderPlus size={16} aria-hidden="true" />
          Add to album
        </button>
      ) : (
        <AlbumPicker
          inline
          albums={albums}
          disabled={busy || working}
          onPick={(name) => void add(name)}
          onCancel={() => setAlbums(null)}
        />
      )}
    </section>
  );
}

export function SuggestionsSection({ api, shown, busy, working, run, reopen }: Acting) {
  const [suggested, setSuggested] = useState<Match[] | null>(null);
  return (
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
  );
}

export function TagsSection({ tags }: { tags: Tag[] }) {
  return (
    <section>
      <h3 className="info-heading">Tags &amp; text</h3>
      {tags.length === 0 ? (
        <p className="muted">No detected tags.</p>
      ) : (
        <ul className="tag-list">
          {tags.map((t, i) => (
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
  );
}

export function ActionsSection({
  api,
  shown,
  busy,
  working,
  run,
  reopen,
  inAlbum,
  onRemoveFromAlbum,
}: Acting & { inAlbum: boolean; onRemoveFromAlbum: () => void }) {
  return (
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
      {inAlbum && (
        <button
          type="button"
          className="button secondary danger-text"
          disabled={busy || working}
          onClick={onRemoveFromAlbum}
        >
          <Trash2 size={16} aria-hidden="true" />
          Remove from album
        </button>
      )}
    </section>
  );
}

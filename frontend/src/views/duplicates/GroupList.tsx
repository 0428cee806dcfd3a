// The groups of one page: each row shows its photos with their facts; arrow keys, Home and End
// move between the rows and Enter compares.

import { ChevronLeft, ChevronRight, Copy, Undo2 } from 'lucide-react';
import { useRef } from 'react';

import type { ComparePhoto, DuplicateGroup } from '../../api';
import { formatCount } from '../../format';
import { mediaUrl } from '../../media';
import { CollectOthers } from './CollectOthers';
import { captured, dimensions, fileSize } from './duplicates';

function Member({ id, detail, keeper }: { id: string; detail?: ComparePhoto; keeper: boolean }) {
  const photo = detail?.photo;
  return (
    <figure className={keeper ? 'dup-member keeper' : 'dup-member'}>
      <div className="thumb">
        <img src={mediaUrl('thumb', id)} alt="" loading="lazy" decoding="async" draggable={false} />
        {keeper && <span className="pill dup-keeper">Keeper</span>}
      </div>
      {photo && (
        <figcaption>
          <span className="dup-name" title={photo.name}>
            {photo.name}
          </span>
          <span className="num">
            {fileSize(photo.size)} · {dimensions(photo)}
          </span>
          {captured(photo) && <span className="num">{captured(photo)}</span>}
          <span className="dup-folder" title={detail.folder}>
            {detail.folder}
          </span>
        </figcaption>
      )}
    </figure>
  );
}

export function GroupList({
  groups,
  details,
  label,
  busy,
  onCompare,
  onUndo,
}: {
  groups: DuplicateGroup[];
  details: Record<string, ComparePhoto>;
  label: string;
  busy: boolean;
  onCompare: (key: string) => void;
  onUndo: (group: DuplicateGroup) => void;
}) {
  const list = useRef<HTMLOListElement>(null);
  // Arrow keys, Home and End move between the groups of the page; Enter compares.
  const onListKey = (e: React.KeyboardEvent<HTMLOListElement>) => {
    const rows = Array.from(list.current?.querySelectorAll<HTMLElement>('[data-group-row]') ?? []);
    const at = rows.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    let next = at;
    if (e.key === 'ArrowDown') next = Math.min(rows.length - 1, at + 1);
    else if (e.key === 'ArrowUp') next = Math.max(0, at - 1);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = rows.length - 1;
    else if (e.key === 'Enter') {
      e.preventDefault();
      const key = rows[at].dataset.groupRow;
      if (key) onCompare(key);
      return;
    } else return;
    e.preventDefault();
    rows[next].focus();
  };

  return (
    <ol className="dup-groups" ref={list} onKeyDown={onListKey} aria-label={label}>
      {groups.map((g) => (
        <li
          key={g.key}
          className="dup-row"
          tabIndex={0}
          data-group-row={g.key}
          aria-label={`Group of ${formatCount(g.photos.length, 'photo')}`}
        >
          <div className="dup-members">
            {g.photos.map((id) => (
              <Member key={id} id={id} detail={details[id]} keeper={g.review?.keeper === id} />
            ))}
          </div>
          <div className="dup-meta">
            <span className="num">{formatCount(g.photos.length, 'photo')}</span>
            <span className="num">Distance span {g.span.toFixed(3)}</span>
            {g.review && <span className="pill">{g.review.action === 'keep' ? 'Keeper saved' : 'Dismissed'}</span>}
            <div className="row-actions">
              <button type="button" className="button secondary small" onClick={() => onCompare(g.key)}>
                <Copy size={16} aria-hidden="true" />
                Compare
              </button>
              {g.review && (
                <button type="button" className="button quiet small" disabled={busy} onClick={() => onUndo(g)}>
                  <Undo2 size={16} aria-hidden="true" />
                  Undo review
                </button>
              )}
            </div>
            {g.review?.action === 'keep' && <CollectOthers group={g} busy={busy} />}
          </div>
        </li>
      ))}
    </ol>
  );
}

/** "Page N of M" with previous and next, for the groups of one tab. */
export function GroupPages({ page, count, onMove }: { page: number; count: number; onMove: (delta: number) => void }) {
  return (
    <nav className="pager" aria-label="Group pages">
      <span className="pager-range">
        Page {page + 1} of {count}
      </span>
      <button type="button" className="button secondary small" disabled={page === 0} onClick={() => onMove(-1)}>
        <ChevronLeft size={16} aria-hidden="true" />
        Previous
      </button>
      <button type="button" className="button secondary small" disabled={page + 1 >= count} onClick={() => onMove(1)}>
        Next
        <ChevronRight size={16} aria-hidden="true" />
      </button>
    </nav>
  );
}

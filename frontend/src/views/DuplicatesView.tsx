// Duplicates: scan the indexed photos at one of three similarity presets, then keep one photo of
// each group or dismiss the group. Decisions are review marks only; no file is touched.

import { ChevronLeft, ChevronRight, Copy, Search, Settings, Undo2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import type { ComparePhoto, DuplicateGroup } from '../api';
import { CompareDialog } from '../components/CompareDialog';
import {
  PRESETS,
  UNCHANGED,
  captured,
  detailPairs,
  dimensions,
  fileSize,
  loadSensitivity,
  pageCount,
  pageItems,
  saveSensitivity,
  scanSummary,
  splitGroups,
  withReview,
} from '../duplicates';
import { formatCount, formatNumber } from '../format';
import { mediaUrl } from '../media';
import { messageOf } from '../errors';
import { CategorySelect } from '../components/controls';
import { useShell } from '../shell/context';
import '../styles/duplicates.css';
import { useLatestRequest } from '../hooks/useLatestRequest';

type Tab = 'review' | 'reviewed';

interface Scan {
  state: 'idle' | 'scanning' | 'done' | 'failed' | 'cancelled';
  groups: DuplicateGroup[];
  error?: string;
}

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

export function DuplicatesView() {
  const shell = useShell();
  const { api, data, busy } = shell;
  const [preset, setPreset] = useState(() => loadSensitivity());
  const [scope, setScope] = useState('');
  const [scan, setScan] = useState<Scan>({ state: 'idle', groups: [] });
  const [tab, setTab] = useState<Tab>('review');
  const [pages, setPages] = useState<Record<Tab, number>>({ review: 0, reviewed: 0 });
  const [message, setMessage] = useState('');
  const [details, setDetails] = useState<Record<string, ComparePhoto>>({});
  const [comparing, setComparing] = useState<string | null>(null);
  const request = useLatestRequest();
  const list = useRef<HTMLOListElement>(null);

  const hasModel = Boolean(data.models?.active);
  const { toReview, reviewed } = splitGroups(scan.groups);
  const shownList = tab === 'review' ? toReview : reviewed;
  const shown = pageItems(shownList, pages[tab]);
  const compared = scan.groups.find((g) => g.key === comparing) ?? null;

  // The facts of the photos on screen, two at a time through the comparison; asked again when
  // the set of photos on screen without facts changes.
  const wanted = shown.items.flatMap((g) => g.photos).filter((id) => !details[id]);
  const pending = shown.items.filter((g) => g.photos.some((id) => !details[id])).map((g) => g.photos);
  const wantedKey = JSON.stringify([wanted, pending]);
  useEffect(() => {
    const [ids, groups]: [string[], string[][]] = JSON.parse(wantedKey);
    if (ids.length === 0) return;
    let current = true;
    void Promise.all(
      groups
        .flatMap((photos) => detailPairs(photos))
        .map(([a, b]) => api.comparePhotos(a, b).catch(() => [] as ComparePhoto[])),
    ).then((answers) => {
      if (!current) return;
      const found: Record<string, ComparePhoto> = {};
      for (const pair of answers) for (const c of pair) found[c.photo.id] = c;
      setDetails((d) => ({ ...d, ...found }));
    });
    return () => {
      current = false;
    };
  }, [wantedKey, api]);

  const run = async (sensitivity = preset) => {
    const id = request.begin();
    setScan({ state: 'scanning', groups: [] });
    setMessage('');
    setComparing(null);
    try {
      const groups = await api.duplicates(scope, sensitivity);
      // A newer scan (or a cancel) has taken over: this answer is no longer wanted.
      if (!id()) return;
      setScan({ state: 'done', groups });
      setPages({ review: 0, reviewed: 0 });
      setTab('review');
    } catch (e) {
      if (!id()) return;
      setScan({ state: 'failed', groups: [], error: messageOf(e) });
    }
  };

  const cancel = () => {
    request.cancel();
    setScan({ state: 'cancelled', groups: [] });
  };

  // The next looser preset, for a scan that found nothing.
  const wider = PRESETS.find((p) => p.value > preset);
  const choosePreset = (value: number) => {
    setPreset(value);
    saveSensitivity(value);
  };

  const decide = async (group: DuplicateGroup, action: 'keep' | 'dismiss', keeper = '') => {
    const ok = await shell.act(() => api.reviewDuplicate(group.key, group.photos, action, keeper));
    if (!ok) return;
    setScan((s) => ({
      ...s,
      groups: withReview(s.groups, group.key, action === 'keep' ? { action, keeper } : { action }),
    }));
    setComparing(null);
    setMessage(action === 'keep' ? 'Keeper saved.' : 'Group dismissed.');
  };

  const undo = async (group: DuplicateGroup) => {
    const ok = await shell.act(() => api.undoDuplicate(group.key));
    if (!ok) return;
    setScan((s) => ({ ...s, groups: withReview(s.groups, group.key, undefined) }));
    setMessage(`Review undone. ${UNCHANGED}`);
  };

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
      setComparing(rows[at].dataset.groupRow ?? null);
      return;
    } else return;
    e.preventDefault();
    rows[next].focus();
  };

  const movePage = (delta: number) => setPages((p) => ({ ...p, [tab]: shown.page + delta }));
  const status = message && (message.endsWith(UNCHANGED) ? message : `${message} ${UNCHANGED}`);

  return (
    <div className="duplicates">
      <div className="toolbar">
        <label className="field inline">
          <span>Similarity</span>
          <select value={preset} onChange={(e) => choosePreset(Number(e.target.value))}>
            {PRESETS.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
        <CategorySelect
          label="Scope"
          all="Entire library"
          categories={data.categories}
          value={scope}
          onChange={setScope}
        />
        {scan.state === 'scanning' ? (
          <button type="button" className="button secondary" onClick={cancel}>
            <X size={16} aria-hidden="true" />
            Cancel scan
          </button>
        ) : (
          <button type="button" className="button primary" disabled={!hasModel} onClick={() => void run()}>
            <Search size={16} aria-hidden="true" />
            Find similar photos
          </button>
        )}
      </div>

      {!hasModel && (
        <div className="empty-state small">
          <p>Install a model and index your photos before comparing them.</p>
          <button type="button" className="button primary" onClick={() => shell.open('settings')}>
            <Settings size={16} aria-hidden="true" />
            Model options
          </button>
        </div>
      )}
      {hasModel && scan.state === 'idle' && (
        <p className="hint">Choose how close a match you want, then start a review.</p>
      )}
      <div role="status" className="dup-status">
        {scan.state === 'scanning' && <p className="loading">Scanning indexed photos…</p>}
        {scan.state === 'done' && <p>{scanSummary(scan.groups.length)}</p>}
        {scan.state === 'cancelled' && <p>Scan cancelled.</p>}
        {scan.state === 'failed' && <p className="danger-text">Scan failed. {scan.error}</p>}
        {status && <p className="dup-message">{status}</p>}
      </div>

      {scan.state === 'done' && (
        <>
          <div className="dup-tabs" role="tablist" aria-label="Groups">
            {(
              [
                ['review', `To review (${formatNumber(toReview.length)})`],
                ['reviewed', `Reviewed (${formatNumber(reviewed.length)})`],
              ] as [Tab, string][]
            ).map(([t, label]) => (
              <button
                key={t}
                type="button"
                role="tab"
                aria-selected={tab === t}
                className="button quiet small"
                onClick={() => setTab(t)}
              >
                {label}
              </button>
            ))}
          </div>
          {shown.items.length === 0 ? (
            <div className="empty-state small">
              {tab === 'review' ? (
                <>
                  <h2>No groups to review</h2>
                  <p>Use a wider similarity preset or index more photos.</p>
                  {wider && (
                    <button
                      type="button"
                      className="button secondary"
                      onClick={() => {
                        choosePreset(wider.value);
                        void run(wider.value);
                      }}
                    >
                      <Search size={16} aria-hidden="true" />
                      Scan again with “{wider.label}”
                    </button>
                  )}
                </>
              ) : (
                <>
                  <h2>No reviewed groups in this scan</h2>
                  <p>Keep or dismiss a group to see it here.</p>
                </>
              )}
            </div>
          ) : (
            <ol
              className="dup-groups"
              ref={list}
              onKeyDown={onListKey}
              aria-label={tab === 'review' ? 'Groups to review' : 'Reviewed groups'}
            >
              {shown.items.map((g) => (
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
                    {g.review && (
                      <span className="pill">{g.review.action === 'keep' ? 'Keeper saved' : 'Dismissed'}</span>
                    )}
                    <div className="row-actions">
                      <button type="button" className="button secondary small" onClick={() => setComparing(g.key)}>
                        <Copy size={16} aria-hidden="true" />
                        Compare
                      </button>
                      {g.review && (
                        <button
                          type="button"
                          className="button quiet small"
                          disabled={busy}
                          onClick={() => void undo(g)}
                        >
                          <Undo2 size={16} aria-hidden="true" />
                          Undo review
                        </button>
                      )}
                    </div>
                  </div>
                </li>
              ))}
            </ol>
          )}
          {shownList.length > shown.items.length && (
            <nav className="pager" aria-label="Group pages">
              <span className="pager-range">
                Page {shown.page + 1} of {pageCount(shownList.length)}
              </span>
              <button
                type="button"
                className="button secondary small"
                disabled={shown.page === 0}
                onClick={() => movePage(-1)}
              >
                <ChevronLeft size={16} aria-hidden="true" />
                Previous
              </button>
              <button
                type="button"
                className="button secondary small"
                disabled={shown.page + 1 >= pageCount(shownList.length)}
                onClick={() => movePage(1)}
              >
                Next
                <ChevronRight size={16} aria-hidden="true" />
              </button>
            </nav>
          )}
        </>
      )}

      {compared && (
        <CompareDialog
          api={api}
          group={compared}
          busy={busy}
          onKeep={(keeper) => void decide(compared, 'keep', keeper)}
          onDismiss={() => void decide(compared, 'dismiss')}
          onClose={() => setComparing(null)}
        />
      )}
    </div>
  );
}

// Two photos side by side, the facts that tell them apart first, and for a duplicate group the
// keep or dismiss decision. A grid's selection of two opens it without a decision.

import { Check, Maximize2, X, XCircle } from 'lucide-react';
import { useEffect, useState } from 'react';

import type { Api, ComparePhoto, DuplicateGroup } from '../../api';
import { captured, differences, dimensions, fileSize } from './duplicates';
import { formatCount } from '../../format';
import { mediaUrl } from '../../media';
import { Modal } from '../../components/Modal';

const ZOOM_MIN = 25;
const ZOOM_MAX = 400;

function Side({ label, item, zoom }: { label: string; item: ComparePhoto; zoom: number | null }) {
  const style = zoom === null ? undefined : { width: `${zoom}%`, maxWidth: 'none', maxHeight: 'none' };
  return (
    <figure className="compare-side" aria-label={label}>
      <div className={zoom === null ? 'compare-stage fit' : 'compare-stage'}>
        <img src={mediaUrl('preview', item.photo.id)} alt={item.photo.name} style={style} draggable={false} />
      </div>
      <figcaption>
        <strong className="compare-name">{item.photo.name}</strong>
        <dl className="compare-facts">
          <dt>Dimensions</dt>
          <dd className="num">{dimensions(item.photo)}</dd>
          <dt>Size</dt>
          <dd className="num">{fileSize(item.photo.size)}</dd>
          {captured(item.photo) && (
            <>
              <dt>Captured</dt>
              <dd className="num">{captured(item.photo)}</dd>
            </>
          )}
          <dt>Folder</dt>
          <dd className="compare-folder" title={item.folder}>
            {item.folder}
          </dd>
        </dl>
      </figcaption>
    </figure>
  );
}

/**
 * What the pickers call each member of IDS: its file name, with its folder when another member
 * has the same name. Read two at a time through `ComparePhotos`, the one call that names
 * photos by id; until then (or if that fails) a member is known by its position.
 */
function useMemberNames(api: Api, ids: string[]): Map<string, string> {
  const [names, setNames] = useState<Map<string, string>>(new Map());
  // KEY stands for IDS: a new array with the same members asks nothing again.
  const key = JSON.stringify(ids);
  useEffect(() => {
    const ids: string[] = JSON.parse(key);
    if (ids.length <= 2) return;
    let current = true;
    const pairs: [string, string][] = [];
    for (let i = 0; i < ids.length; i += 2) pairs.push([ids[i], ids[i + 1] ?? ids[0]]);
    Promise.all(pairs.map(([a, b]) => api.comparePhotos(a, b))).then(
      (answers) => {
        if (!current) return;
        const read = new Map<string, ComparePhoto>();
        for (const pair of answers) for (const p of pair) read.set(p.photo.id, p);
        const counts = new Map<string, number>();
        for (const p of read.values()) counts.set(p.photo.name, (counts.get(p.photo.name) ?? 0) + 1);
        const out = new Map<string, string>();
        for (const [id, p] of read)
          out.set(id, (counts.get(p.photo.name) ?? 0) > 1 ? `${p.photo.name} (${p.folder})` : p.photo.name);
        setNames(out);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [api, key]);
  return names;
}

export function CompareDialog({
  api,
  group,
  busy,
  onKeep,
  onDismiss,
  onClose,
}: {
  api: Api;
  group: Pick<DuplicateGroup, 'photos'>;
  busy: boolean;
  /** The group's decision; without it the dialog only compares. */
  onKeep?: (keeper: string) => void;
  onDismiss?: () => void;
  onClose: () => void;
}) {
  const deciding = onKeep !== undefined && onDismiss !== undefined;
  const [left, setLeft] = useState(group.photos[0]);
  const [right, setRight] = useState(group.photos[1]);
  const [pair, setPair] = useState<ComparePhoto[] | null>(null);
  const [error, setError] = useState('');
  const [zoom, setZoom] = useState<number | null>(null);
  const names = useMemberNames(api, group.photos);

  useEffect(() => {
    let current = true;
    setPair(null);
    setError('');
    api.comparePhotos(left, right).then(
      (p) => current && setPair(p),
      (e: unknown) => current && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      current = false;
    };
  }, [api, left, right]);

  const choose = (which: 'left' | 'right', id: string) => {
    // The other side gives way when both would show the same photo.
    const other = which === 'left' ? right : left;
    const swap = id === other ? (which === 'left' ? left : right) : other;
    if (which === 'left') {
      setLeft(id);
      setRight(swap);
    } else {
      setRight(id);
      setLeft(swap);
    }
  };

  const picker = (which: 'left' | 'right', value: string, label: string) => (
    <label className="field inline">
      <span>{label}</span>
      <select value={value} onChange={(e) => choose(which, e.target.value)}>
        {group.photos.map((id, i) => (
          <option key={id} value={id}>
            {names.get(id) ?? `Photo ${i + 1}`}
          </option>
        ))}
      </select>
    </label>
  );

  const diffs = pair ? differences(pair[0], pair[1]) : [];
  return (
    <Modal labelledBy="compare-title" onClose={onClose} className="dialog compare-dialog" initialFocus=".compare-close">
      <div className="compare-head">
        <h2 id="compare-title" className="dialog-title">
          {deciding ? 'Reviewing' : 'Comparing'} {formatCount(group.photos.length, 'photo')}
        </h2>
        <button type="button" className="button quiet small compare-close" onClick={onClose}>
          <X size={16} aria-hidden="true" />
          Close comparison
        </button>
      </div>
      {deciding && <p className="help">Keep records your preference without deleting files.</p>}
      <div className="toolbar compare-tools">
        {group.photos.length > 2 && (
          <>
            {picker('left', left, 'Left photo')}
            {picker('right', right, 'Right photo')}
          </>
        )}
        <label className="field inline">
          <span>Zoom</span>
          <input
            type="range"
            min={ZOOM_MIN}
            max={ZOOM_MAX}
            step={25}
            value={zoom ?? 100}
            aria-label="Zoom"
            onChange={(e) => setZoom(Number(e.target.value))}
          />
          <span className="num" data-testid="zoom-value">
            {zoom === null ? 'Fit' : `${zoom}%`}
          </span>
        </label>
        <button type="button" className="button secondary small" onClick={() => setZoom(null)} disabled={zoom === null}>
          <Maximize2 size={16} aria-hidden="true" />
          Fit both photos
        </button>
      </div>
      {error && <p className="field-error">{error}</p>}
      {!pair && !error && <p className="loading">Loading photos…</p>}
      {pair && (
        <>
          <div className="compare-diffs" aria-label="Differences">
            {diffs.length === 0 ? (
              <p className="muted">The two photos share every detail shown here.</p>
            ) : (
              <table>
                <thead>
                  <tr>
                    <th scope="col">Differs in</th>
                    <th scope="col">Left: {pair[0].photo.name}</th>
                    <th scope="col">Right: {pair[1].photo.name}</th>
                  </tr>
                </thead>
                <tbody>
                  {diffs.map((d) => (
                    <tr key={d.label}>
                      <th scope="row">{d.label}</th>
                      <td>{d.left}</td>
                      <td>{d.right}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
          <div className="compare-pair">
            <Side label="Left photo" item={pair[0]} zoom={zoom} />
            <Side label="Right photo" item={pair[1]} zoom={zoom} />
          </div>
        </>
      )}
      {deciding && (
        <div className="dialog-actions">
          <button type="button" className="button secondary" disabled={busy} onClick={onDismiss}>
            <XCircle size={16} aria-hidden="true" />
            Dismiss group
          </button>
          <button
            type="button"
            className="button primary"
            disabled={busy || !pair}
            title={pair ? `Keep ${pair[0].photo.name}` : undefined}
            onClick={() => onKeep(left)}
          >
            <Check size={16} aria-hidden="true" />
            Keep left photo
          </button>
          <button
            type="button"
            className="button primary"
            disabled={busy || !pair}
            title={pair ? `Keep ${pair[1].photo.name}` : undefined}
            onClick={() => onKeep(right)}
          >
            <Check size={16} aria-hidden="true" />
            Keep right photo
          </button>
        </div>
      )}
    </Modal>
  );
}

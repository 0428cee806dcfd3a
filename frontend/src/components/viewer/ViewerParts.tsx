// The viewer's frame: its bar (name, position, previous, next, close), the picture and the
// line that says whether the original is there.

import { ChevronLeft, ChevronRight, ImageOff, X } from 'lucide-react';

import type { PhotoDetail } from '../../api';
import { formatNumber } from '../../format';
import { hasThumbnail, problemOf, UNREADABLE_LABEL } from '../PhotoThumb';
import { ZoomStage } from './ZoomStage';

export function ViewerBar({
  name,
  position,
  total,
  onMove,
  onClose,
}: {
  name?: string;
  position: number;
  total: number;
  onMove: (step: number) => void;
  onClose: () => void;
}) {
  return (
    <header className="viewer-bar">
      <h2 id="viewer-title" className="viewer-title" title={name}>
        {name || 'Photo'}
      </h2>
      <span className="viewer-position" data-testid="viewer-position">
        {formatNumber(position + 1)} / {formatNumber(total)}
      </span>
      <button
        type="button"
        className="icon-button"
        aria-label="Previous photo"
        disabled={position <= 0}
        onClick={() => onMove(-1)}
      >
        <ChevronLeft size={18} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="icon-button"
        aria-label="Next photo"
        disabled={position >= total - 1}
        onClick={() => onMove(1)}
      >
        <ChevronRight size={18} aria-hidden="true" />
      </button>
      <button type="button" className="icon-button viewer-close" aria-label="Close viewer" onClick={onClose}>
        <X size={18} aria-hidden="true" />
      </button>
    </header>
  );
}

export function ViewerStage({ shown }: { shown?: PhotoDetail }) {
  const unreadable = shown && !hasThumbnail(shown);
  return (
    <div className={unreadable ? 'viewer-stage' : 'viewer-stage zoomable'}>
      {unreadable ? (
        <div className="viewer-placeholder">
          <ImageOff size={48} aria-hidden="true" />
          <p className="viewer-placeholder-title">{UNREADABLE_LABEL}</p>
          <p>{problemOf(shown)}</p>
        </div>
      ) : (
        shown && <ZoomStage key={shown.id} photo={shown} />
      )}
    </div>
  );
}

export function ViewerStatus({ shown }: { shown?: PhotoDetail }) {
  return !shown ? (
    <p className="viewer-status">Loading…</p>
  ) : shown.problem ? (
    <p className="viewer-status error" role="alert">
      {shown.problem}
    </p>
  ) : shown.present ? (
    <p className="viewer-status ok">Original file available</p>
  ) : (
    <p className="viewer-status warn">Original unavailable. Locate its source in Settings.</p>
  );
}

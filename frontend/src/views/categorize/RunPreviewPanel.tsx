// A new run's preview: what it will process, its warnings and files, and the start.

import { Play, RotateCcw } from 'lucide-react';
import { useState } from 'react';

import type { RunPreview } from '../../api';
import { formatNumber } from '../../format';
import { ruleLine } from './categorize';

export function RunPreviewPanel({
  current,
  busy,
  starting,
  onRefresh,
  onStart,
}: {
  current: RunPreview;
  busy: boolean;
  starting: boolean;
  onRefresh: () => void;
  onStart: () => void;
}) {
  const [showFiles, setShowFiles] = useState(false);
  return (
    <section className="run-preview" aria-label="Preview">
      <dl className="stat-row">
        <div>
          <dt>Unique photos</dt>
          <dd>{formatNumber(current.total)}</dd>
        </div>
        <div>
          <dt>Already indexed</dt>
          <dd>{formatNumber(current.indexed)}</dd>
        </div>
        <div>
          <dt>Unavailable</dt>
          <dd>{formatNumber(current.unavailable)}</dd>
        </div>
      </dl>
      <p className="muted">{ruleLine(current.model, current.ruleCount)}</p>
      {current.warnings.length > 0 && (
        <div className="warnings">
          <h3>Source warnings</h3>
          <ul>
            {current.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </div>
      )}
      {current.filenames && current.filenames.length > 0 && (
        <>
          <button
            type="button"
            className="button quiet small"
            aria-expanded={showFiles}
            onClick={() => setShowFiles((s) => !s)}
          >
            Preview files
          </button>
          {showFiles && (
            <ul className="file-list">
              {current.filenames.map((f, i) => (
                <li key={i}>{f}</li>
              ))}
            </ul>
          )}
        </>
      )}
      {current.total === 0 ? (
        <p>No photos found. Add a folder, files, or a populated album.</p>
      ) : (
        <p className="muted">Only these photos will be processed. Originals stay in place.</p>
      )}
      <div className="toolbar">
        <button type="button" className="button secondary" disabled={busy} onClick={onRefresh}>
          <RotateCcw size={16} aria-hidden="true" />
          Refresh preview
        </button>
        <button
          type="button"
          className="button primary"
          disabled={busy || starting || current.total === 0}
          onClick={onStart}
        >
          <Play size={16} aria-hidden="true" />
          {starting ? 'Starting…' : 'Start Categorization'}
        </button>
      </div>
    </section>
  );
}

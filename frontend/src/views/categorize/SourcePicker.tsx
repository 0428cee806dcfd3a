// The sources of a new run: staged folders and photos, saved sources and albums, and the
// worker count under Advanced.

import { FilePlus, FolderPlus, X } from 'lucide-react';
import { useState } from 'react';

import type { CategorizePick } from '../../api';
import { useShell } from '../../shell/context';
import { formatNumber } from '../../format';
import { pickLabel, WORKER_CHOICES } from './categorize';

function Collapsible({ title, selected, children }: { title: string; selected: number; children: React.ReactNode }) {
  return (
    <details className="collapsible">
      <summary>
        {title}
        {selected > 0 && ` (${formatNumber(selected)} selected)`}
      </summary>
      {children}
    </details>
  );
}

export function SourcePicker({
  picks,
  sources,
  albums,
  onChoose,
  onRemove,
  onSources,
  onAlbums,
  workers,
  onWorkers,
}: {
  picks: CategorizePick[];
  sources: string[];
  albums: string[];
  onChoose: (kind: 'folder' | 'files') => void;
  onRemove: (pickId: string) => void;
  onSources: (ids: string[]) => void;
  onAlbums: (ids: string[]) => void;
  /** Preparation workers of the run. */
  workers: number;
  onWorkers: (n: number) => void;
}) {
  const { data, busy } = useShell();
  const [advanced, setAdvanced] = useState(false);
  const toggle = (list: string[], set: (l: string[]) => void, id: string) =>
    set(list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);
  return (
    <section id="ondalux-categorize-drop" className="drop-zone" aria-labelledby="categorize-sources">
      <h2 id="categorize-sources">Sources</h2>
      <p className="muted">Drop folders or photos here to stage them for preview.</p>
      <div className="toolbar">
        <button type="button" className="button secondary" disabled={busy} onClick={() => onChoose('folder')}>
          <FolderPlus size={16} aria-hidden="true" />
          Choose folder
        </button>
        <button type="button" className="button secondary" disabled={busy} onClick={() => onChoose('files')}>
          <FilePlus size={16} aria-hidden="true" />
          Choose files
        </button>
      </div>
      {picks.length > 0 && (
        <ul className="pick-list" aria-label="Staged sources">
          {picks.map((p) => (
            <li key={p.id}>
              <span>{pickLabel(p)}</span>
              <button
                type="button"
                className="icon-button"
                aria-label={`Remove ${pickLabel(p)}`}
                onClick={() => onRemove(p.id)}
              >
                <X size={16} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <Collapsible title="Saved sources" selected={sources.length}>
        <ul className="check-list">
          {data.sources.map((s) => (
            <li key={s.id}>
              <label>
                <input
                  type="checkbox"
                  checked={sources.includes(s.id)}
                  onChange={() => toggle(sources, onSources, s.id)}
                />
                {s.path}
                {!s.available && <span className="badge warning">Unavailable</span>}
              </label>
            </li>
          ))}
        </ul>
      </Collapsible>
      <Collapsible title="Ondalux albums" selected={albums.length}>
        <ul className="check-list">
          {data.albums.map((a) => (
            <li key={a.id}>
              <label>
                <input
                  type="checkbox"
                  checked={albums.includes(a.id)}
                  onChange={() => toggle(albums, onAlbums, a.id)}
                />
                {a.name}
              </label>
            </li>
          ))}
        </ul>
      </Collapsible>
      <button
        type="button"
        className="button quiet small"
        aria-expanded={advanced}
        onClick={() => setAdvanced((a) => !a)}
      >
        Advanced
      </button>
      {advanced && (
        <label className="field">
          <span>Preparation workers</span>
          <select
            aria-label="Preparation workers"
            value={workers}
            onChange={(e) => {
              onWorkers(Number(e.target.value));
            }}
          >
            {WORKER_CHOICES.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
          <span className="help">Workers read and prepare photos. The active model analyzes them one at a time.</span>
        </label>
      )}
    </section>
  );
}

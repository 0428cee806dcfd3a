// Settings: photo display preferences, sources, local models, recent activity, the catalog and
// the notices.

import { Database, Download, FileText, FolderSearch, RefreshCw, RotateCcw, Trash2, Upload } from 'lucide-react';
import { useState } from 'react';

import type { Job, TransferResult } from '../../api';
import { formatCount, formatNumber, formatTime, kindLabel, stateLabel } from '../../format';
import { THUMB_MAX, THUMB_MIN } from '../../prefs';
import { ConfirmButton } from '../../components/controls';
import { useJobs, useShell } from '../../shell/context';
import { DesktopSearchSettings } from './DesktopSearchSettings';
import { LocalModels } from './LocalModels';

const resumableKinds = new Set(['import', 'index', 'model-download']);
const resumableStates = new Set(['partial', 'cancelled', 'failed', 'interrupted']);

/** Whether JOB can be resumed from Settings. A download is superseded by a later one that
 *  completed: resuming it would fetch a model that is already installed. */
function resumable(job: Job, newer: Job[]): boolean {
  if (!resumableKinds.has(job.kind) || !resumableStates.has(job.state)) return false;
  return job.kind !== 'model-download' || !newer.some((j) => j.kind === 'model-download' && j.state === 'completed');
}

function PhotoDisplay() {
  const { gallery, setGallery } = useShell();
  return (
    <section className="panel" aria-labelledby="settings-display">
      <h2 id="settings-display" className="panel-title">
        Photo display
      </h2>
      <div className="form-grid">
        <label className="field">
          <span>Thumbnail size</span>
          <div className="row">
            <input
              type="range"
              min={THUMB_MIN}
              max={THUMB_MAX}
              step={4}
              value={gallery.thumb}
              aria-label="Thumbnail size"
              onChange={(e) => setGallery({ ...gallery, thumb: Number(e.target.value) })}
            />
            <span className="mono value">{gallery.thumb} px</span>
          </div>
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={gallery.captions}
            onChange={(e) => setGallery({ ...gallery, captions: e.target.checked })}
          />
          Show filenames
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={gallery.distance}
            onChange={(e) => setGallery({ ...gallery, distance: e.target.checked })}
          />
          Show match distance
        </label>
      </div>
      <p className="help">These preferences are saved on this device.</p>
    </section>
  );
}

function Sources() {
  const shell = useShell();
  const { api, busy, data } = shell;
  const reason = busy ? 'Wait for the current work to finish' : undefined;
  return (
    <section className="panel" aria-labelledby="settings-sources">
      <div className="panel-head">
        <h2 id="settings-sources" className="panel-title">
          Sources
        </h2>
        <button
          type="button"
          className="button secondary small"
          disabled={busy || data.sources.length === 0}
          title={reason}
          onClick={() => shell.work(() => api.rescan(''))}
        >
          <RefreshCw size={16} aria-hidden="true" />
          Rescan all
        </button>
      </div>
      {data.sources.length === 0 ? (
        <p className="muted">Add a folder or photos to begin.</p>
      ) : (
        <ul className="rows" aria-label="Sources">
          {data.sources.map((s) => (
            <li key={s.id} className="source-row">
              <span className="mono path" title={s.path}>
                {s.path}
              </span>
              <span className={`pill ${s.available ? 'ok' : 'warn'}`}>{s.available ? 'Available' : 'Unavailable'}</span>
              <span className="row-actions">
                <button
                  type="button"
                  className="button secondary small"
                  aria-label={`Rescan ${s.path}`}
                  disabled={busy || !s.available}
                  title={!s.available ? 'The source is unavailable' : reason}
                  onClick={() => shell.work(() => api.rescan(s.id))}
                >
                  Rescan
                </button>
                <button
                  type="button"
                  className="button secondary small"
                  aria-label={`Locate ${s.path}`}
                  disabled={busy}
                  title={reason}
                  onClick={() => shell.work(() => api.relink(s.id))}
                >
                  <FolderSearch size={16} aria-hidden="true" />
                  Locate…
                </button>
                <ConfirmButton
                  className="button secondary small danger-text"
                  aria-label={`Forget ${s.path}`}
                  disabled={busy}
                  title={reason}
                  request={() => ({
                    kind: 'remove',
                    title: 'Forget this source?',
                    text: 'Photos indexed only from this source are removed from the catalog. Original files are kept.',
                    confirm: async () => {
                      await shell.change(() => api.forgetSource(s.id), 'Source forgotten. Original files unchanged.');
                    },
                  })}
                >
                  Forget
                </ConfirmButton>
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function jobCounts(job: Job): string {
  // A download job counts in MiB, and only while it transfers: installing the archive resets the
  // counts, so a finished download has none to show.
  if (job.kind === 'model-download') {
    return job.total > 0 ? `${formatNumber(job.processed)} of ${formatNumber(job.total)} MiB received` : '';
  }
  return `${formatNumber(job.processed)} processed · ${formatCount(job.failed, 'issue')}`;
}

function Activity() {
  const shell = useShell();
  const jobs = useJobs().slice(0, 12);
  return (
    <section className="panel" aria-labelledby="settings-activity">
      <h2 id="settings-activity" className="panel-title">
        Activity
      </h2>
      {jobs.length === 0 ? (
        <p className="muted">Imports, indexing and exports appear here.</p>
      ) : (
        <ul className="rows" aria-label="Recent jobs">
          {jobs.map((job, i) => (
            <li key={job.id} className="job-row" data-state={job.state}>
              <span className="job-title">
                {kindLabel(job.kind)} <span className={`pill state-${job.state}`}>{stateLabel(job.state)}</span>
              </span>
              <span className="muted job-detail" title={job.detail || undefined}>
                {job.detail || formatTime(job.started)}
              </span>
              <span className="muted num">{jobCounts(job)}</span>
              {resumable(job, jobs.slice(0, i)) && (
                <button
                  type="button"
                  className="button secondary small"
                  disabled={shell.busy}
                  onClick={() => shell.work(() => shell.api.resume(job.id))}
                >
                  <RotateCcw size={16} aria-hidden="true" />
                  Resume
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** "N imported · M originals need to be located." for an import that wrote anything. */
export function importLine(result: TransferResult): string {
  const missing = result.missing === 1 ? '1 original needs' : `${formatNumber(result.missing)} originals need`;
  return `${formatNumber(result.photos)} imported · ${missing} to be located.`;
}

function Catalog() {
  const shell = useShell();
  const { api, busy } = shell;
  const [imported, setImported] = useState<TransferResult | null>(null);
  // Says where the file went; a cancelled dialog says nothing.
  const write = (run: () => Promise<string | null>, message: (path: string) => string) =>
    shell.act(async () => {
      const path = await run();
      if (path) shell.setStatus(message(path));
    });
  const importLibrary = async () => {
    const done: { result?: TransferResult } = {};
    // The catalog changed: a full refresh follows, and the result line stays under the buttons.
    await shell.change(async () => {
      done.result = await api.importLibrary();
    }, '');
    const result = done.result;
    // A cancelled dialog answers with an empty result.
    if (result && (result.photos > 0 || result.missing > 0)) setImported(result);
  };
  return (
    <section className="panel" aria-labelledby="settings-catalog">
      <h2 id="settings-catalog" className="panel-title">
        Catalog
      </h2>
      <div className="row wrap">
        <button
          type="button"
          className="button secondary"
          disabled={busy}
          onClick={() => write(api.backup, (p) => `Catalog backed up to ${p}.`)}
        >
          <Database size={16} aria-hidden="true" />
          Back up SQLite…
        </button>
        <button
          type="button"
          className="button secondary"
          disabled={busy}
          onClick={() => write(api.exportLibrary, (p) => `Library exported to ${p}.`)}
        >
          <Upload size={16} aria-hidden="true" />
          Export library…
        </button>
        <button type="button" className="button secondary" disabled={busy} onClick={importLibrary}>
          <Download size={16} aria-hidden="true" />
          Import library…
        </button>
        <ConfirmButton
          disabled={busy}
          request={() => ({
            kind: 'remove',
            title: 'Clear photos from Ondalux?',
            text: 'Sources, photos and session history are removed from this catalog. Your originals and exported copies are kept.',
            confirm: async () => {
              await shell.change(api.clearLibrary, 'Catalog cleared. Original files unchanged.');
            },
          })}
        >
          <Trash2 size={16} aria-hidden="true" />
          Clear library
        </ConfirmButton>
      </div>
      {imported && (
        <div className="import-result" role="status">
          <p className="num">{importLine(imported)}</p>
          {imported.unresolved && imported.unresolved.length > 0 && (
            <>
              <h3 className="panel-subtitle">Unavailable originals</h3>
              <ul className="rows unresolved" aria-label="Unavailable originals">
                {imported.unresolved.map((name, i) => (
                  <li key={i} className="mono">
                    {name}
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </section>
  );
}

function About() {
  const shell = useShell();
  return (
    <section className="panel" aria-labelledby="settings-about">
      <h2 id="settings-about" className="panel-title">
        About Ondalux
      </h2>
      <button type="button" className="button secondary" onClick={() => shell.act(shell.api.saveNotices)}>
        <FileText size={16} aria-hidden="true" />
        Save software notices…
      </button>
    </section>
  );
}

export function SettingsView() {
  return (
    <div className="settings">
      <PhotoDisplay />
      <Sources />
      <LocalModels />
      <Activity />
      <Catalog />
      <DesktopSearchSettings />
      <About />
    </div>
  );
}

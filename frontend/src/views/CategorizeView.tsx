// Categorize: stage sources, preview them, start a run; and the report of a recorded run with
// its continuation and its issue lists.

import { FilePlus, FolderPlus, Play, RotateCcw, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';

import type { Api, CategorizePick, CategorizeReport, Job, RunIssue, RunPreview } from '../api';
import { bridge as defaultBridge, type Bridge } from '../bridge';
import { runExport, startExport } from '../components/ExportDialog';
import { messageOf } from '../errors';
import { formatCount, formatNumber, formatTime } from '../format';
import { useJobs, useJobStore, useJobsValue, useShell } from '../shell/context';
import { readItem, sessionStore, useStored, writeItem } from '../storage';
import '../styles/categorize.css';
import { useLatestRequest } from '../hooks/useLatestRequest';

const WORKER_CHOICES = [1, 2, 4, 8];
const WORKERS_KEY = 'ondalux-preparation-workers';
const ISSUE_PAGE = 40;

const decodeWorkers = (text: string | null) => {
  const n = Number(text);
  return WORKER_CHOICES.includes(n) ? n : 2;
};

// The staged picks and the run shown last outlive the view (the service keeps the picks for as
// long as it runs), so they are kept for the page's session.
const PICKS_KEY = 'ondalux-categorize-picks';
const RUN_KEY = 'ondalux-categorize-run';

function loadPicks(): CategorizePick[] {
  try {
    const list = JSON.parse(readItem(sessionStore(), PICKS_KEY) ?? '[]');
    return Array.isArray(list) ? (list as CategorizePick[]) : [];
  } catch {
    return [];
  }
}

const savePicks = (picks: CategorizePick[]) => writeItem(sessionStore(), PICKS_KEY, JSON.stringify(picks));
const lastRun = () => readItem(sessionStore(), RUN_KEY) ?? '';
const rememberRun = (id: string) => writeItem(sessionStore(), RUN_KEY, id);

const stateLabels: Record<string, string> = {
  running: 'Categorizing',
  completed: 'Completed',
  partial: 'Completed with issues',
  failed: 'Stopped with an error',
  cancelled: 'Cancelled',
  interrupted: 'Interrupted',
};

export function runStateLabel(state: string): string {
  return stateLabels[state] ?? 'Results';
}

/** "N folders and M photos", either part left out when 0, unless the pick has a label. */
export function pickLabel(p: CategorizePick): string {
  if (p.label) return p.label;
  const parts: string[] = [];
  if (p.folders) parts.push(formatCount(p.folders, 'folder'));
  if (p.files) parts.push(formatCount(p.files, 'photo'));
  return parts.join(' and ');
}

/** STATE: PROCESSED of TOTAL photos processed, with the unfinished count when any remain. */
export function progressLine(report: CategorizeReport): string {
  const { job, counts } = report;
  let line = `${runStateLabel(job.state)}: ${formatNumber(job.processed)} of ${formatCount(job.total, 'photo')} processed`;
  if (counts.pending > 0) line += ` · ${formatNumber(counts.pending)} unfinished`;
  return line;
}

function ruleLine(model: string, n: number) {
  return `${model} · ${formatCount(n, 'category rule')}`;
}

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

function NewRun({ bridge, onStarted }: { bridge: Bridge; onStarted: (job: Job) => void }) {
  const shell = useShell();
  const { api, data, busy } = shell;
  const [picks, setPicksState] = useState<CategorizePick[]>(loadPicks);
  const [sources, setSources] = useState<string[]>([]);
  const [albums, setAlbums] = useState<string[]>([]);
  const [workers, setWorkers] = useStored(WORKERS_KEY, decodeWorkers);
  const [advanced, setAdvanced] = useState(false);
  const [preview, setPreview] = useState<{ key: string; result: RunPreview } | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [showFiles, setShowFiles] = useState(false);
  const [starting, setStarting] = useState(false);
  const request = useLatestRequest();

  const setPicks = useCallback((f: (p: CategorizePick[]) => CategorizePick[]) => {
    setPicksState((p) => {
      const next = f(p);
      savePicks(next);
      return next;
    });
  }, []);

  useEffect(
    () =>
      bridge.on('categorize-pick', (datum) => {
        const pick = (typeof datum === 'string' ? JSON.parse(datum) : datum) as CategorizePick;
        setPicks((p) => [...p, pick]);
      }),
    [bridge, setPicks],
  );

  const hasModel = !!data.models?.active;
  const rules = data.categories.length;
  // A preview belongs to the exact selection, pack and rules that produced it.
  const key = JSON.stringify([
    picks.map((p) => p.id),
    sources,
    albums,
    data.models?.pack ?? '',
    rules,
    data.categories.map((c) => [c.id, c.query, c.clip, c.siglip]),
  ]);
  const current = preview && preview.key === key ? preview.result : null;
  const selectedAny = picks.length + sources.length + albums.length > 0;

  const choose = (kind: 'folder' | 'files') =>
    shell.act(async () => {
      const pick = await api.chooseCategorizeSources(kind);
      if (pick) setPicks((p) => [...p, pick]);
    });
  const remove = (id: string) =>
    shell.act(async () => {
      await api.removeCategorizePick(id);
      setPicks((p) => p.filter((x) => x.id !== id));
    });
  const runPreview = async () => {
    const mine = request.begin();
    setPreviewing(true);
    try {
      await shell.act(async () => {
        const result = await api.previewCategorize(
          picks.map((p) => p.id),
          sources,
          albums,
        );
        if (mine()) setPreview({ key, result });
      });
    } finally {
      if (mine()) setPreviewing(false);
    }
  };
  const cancelPreview = () => {
    // The answer of the abandoned preview is ignored when it arrives.
    request.cancel();
    setPreviewing(false);
  };
  const start = async () => {
    if (!current || current.total === 0) return;
    setStarting(true);
    try {
      await shell.work(async () => onStarted(await api.startCategorize(current.id, workers)));
    } finally {
      setStarting(false);
    }
  };
  const toggle = (list: string[], set: (l: string[]) => void, id: string) =>
    set(list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);

  return (
    <div className="categorize-new">
      <section id="ondalux-categorize-drop" className="drop-zone" aria-labelledby="categorize-sources">
        <h2 id="categorize-sources">Sources</h2>
        <p className="muted">Drop folders or photos here to stage them for preview.</p>
        <div className="toolbar">
          <button type="button" className="button secondary" disabled={busy} onClick={() => choose('folder')}>
            <FolderPlus size={16} aria-hidden="true" />
            Choose folder
          </button>
          <button type="button" className="button secondary" disabled={busy} onClick={() => choose('files')}>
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
                  onClick={() => remove(p.id)}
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
                    onChange={() => toggle(sources, setSources, s.id)}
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
                    onChange={() => toggle(albums, setAlbums, a.id)}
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
                setWorkers(Number(e.target.value));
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

      {!hasModel && (
        <p className="notice">
          Load a local model to preview and start categorization.{' '}
          <button type="button" className="button quiet small" onClick={() => shell.open('settings')}>
            Local models
          </button>
        </p>
      )}
      {hasModel && rules === 0 && (
        <p className="notice">
          Create a category rule first.{' '}
          <button type="button" className="button quiet small" onClick={() => shell.open('rules')}>
            Edit rules
          </button>
        </p>
      )}

      {previewing ? (
        <div className="toolbar" aria-live="polite">
          <span>Counting unique photos…</span>
          <button type="button" className="button secondary" onClick={cancelPreview}>
            Cancel preview
          </button>
        </div>
      ) : (
        !current && (
          <button
            type="button"
            className="button primary"
            disabled={busy || !hasModel || rules === 0 || !selectedAny}
            onClick={runPreview}
          >
            Preview
          </button>
        )
      )}

      {current && !previewing && (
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
            <button type="button" className="button secondary" disabled={busy} onClick={runPreview}>
              <RotateCcw size={16} aria-hidden="true" />
              Refresh preview
            </button>
            <button
              type="button"
              className="button primary"
              disabled={busy || starting || current.total === 0}
              onClick={start}
            >
              <Play size={16} aria-hidden="true" />
              {starting ? 'Starting…' : 'Start Categorization'}
            </button>
          </div>
        </section>
      )}
    </div>
  );
}

function Issues({
  api,
  runId,
  kind,
  onClose,
}: {
  api: Api;
  runId: string;
  kind: 'failed' | 'skipped';
  onClose: () => void;
}) {
  const shell = useShell();
  const [offset, setOffset] = useState(0);
  const [issues, setIssues] = useState<RunIssue[] | null>(null);
  useEffect(() => {
    let live = true;
    setIssues(null);
    api.categorizeIssues(runId, kind, offset).then(
      (list) => live && setIssues(list),
      (e) => live && shell.setStatus(messageOf(e)),
    );
    return () => {
      live = false;
    };
  }, [api, runId, kind, offset, shell]);

  const openPhoto = async (issue: RunIssue) => {
    const page = await api.browse({
      ...shell.filter(),
      runId,
      outcome: kind,
      name: issue.name,
      category: '',
      album: '',
      tags: [],
      offset: 0,
      limit: 60,
      runCategory: '',
    });
    const index = page.photos.findIndex((p) => p.id === issue.photoId);
    if (index >= 0)
      shell.openViewer({ photos: page.photos, offset: 0, total: page.photos.length, limit: page.photos.length }, index);
  };

  return (
    <section className="issues" aria-label="Photos with issues">
      <div className="toolbar">
        <h3>Photos with issues</h3>
        <button type="button" className="button quiet small" onClick={onClose}>
          Close issues
        </button>
      </div>
      {issues === null ? (
        <p className="loading">Loading issues…</p>
      ) : issues.length === 0 ? (
        <p>No photos with this issue.</p>
      ) : (
        <ul className="issue-list">
          {issues.map((i, n) => (
            <li key={`${offset}-${n}`}>
              <span className="issue-name">{i.name}</span> <span className="badge">{i.state}</span>{' '}
              <span className="muted">{i.problem}</span>
              {i.photoId && (
                <button type="button" className="button quiet small" onClick={() => void shell.act(() => openPhoto(i))}>
                  Open
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <div className="pager">
        <button
          type="button"
          className="button secondary small"
          disabled={offset === 0}
          onClick={() => setOffset(Math.max(0, offset - ISSUE_PAGE))}
        >
          Previous
        </button>
        <button
          type="button"
          className="button secondary small"
          disabled={!issues || issues.length < ISSUE_PAGE}
          onClick={() => setOffset(offset + ISSUE_PAGE)}
        >
          Next
        </button>
      </div>
    </section>
  );
}

function History({ runId }: { runId: string }) {
  const shell = useShell();
  const { api, data, busy } = shell;
  const [report, setReport] = useState<CategorizeReport | null>(null);
  const [issues, setIssues] = useState<'failed' | 'skipped' | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const job = useJobs().find((j) => j.id === runId);
  const jobKey = job ? `${job.state}|${job.processed}|${job.failed}|${job.detail}` : '';
  const reload = useCallback(
    () =>
      api.categorizeReport(runId).then(setReport, (e) => {
        setReport(null);
        shell.setStatus(messageOf(e));
      }),
    [api, runId, shell],
  );
  useEffect(() => {
    void reload();
  }, [reload, jobKey, data.models?.pack, data.categories.length]);
  useEffect(() => setIssues(null), [runId]);
  // While this report is on screen, it shows the run's progress instead of the job bar.
  const { showingRun } = shell;
  useEffect(() => {
    showingRun(runId);
    return () => showingRun('');
  }, [runId, showingRun]);

  if (!report || report.spec.id !== runId) return <p className="loading">Loading run…</p>;
  const { counts, spec } = report;
  // The report and the last poll are read at different moments: while the run goes on, the
  // counter shows the further of the two and never steps back.
  const progress =
    job && job.state === 'running' && report.job.state === 'running'
      ? { ...report.job, processed: Math.max(job.processed, report.job.processed) }
      : report.job;
  const running = report.job.state === 'running';
  const scope = (outcome: string, category = '') => ({ id: runId, outcome, category, label: formatTime(spec.started) });
  const rows: { label: string; n: number; link?: string; run?: () => void }[] = [
    {
      label: 'Categorized',
      n: counts.categorized,
      link: `Review ${formatCount(counts.categorized, 'categorized photo')}`,
      run: () => shell.open('run-photos', { run: scope('categorized') }),
    },
    {
      label: 'No category match',
      n: counts.unmatched,
      link: `Review ${formatCount(counts.unmatched, 'unmatched photo')}`,
      run: () => shell.open('run-triage', { run: scope('unmatched') }),
    },
    {
      label: 'Manual kept',
      n: counts.manual,
      link: `Review ${formatCount(counts.manual, 'manually assigned photo')}`,
      run: () => shell.open('run-photos', { run: scope('manual') }),
    },
    {
      label: 'Could not analyze',
      n: counts.failed,
      link: `Show ${formatCount(counts.failed, 'analysis failure')}`,
      run: () => setIssues('failed'),
    },
    {
      label: 'Skipped',
      n: counts.skipped,
      link: `Show ${formatCount(counts.skipped, 'skipped photo')}`,
      run: () => setIssues('skipped'),
    },
  ];
  const cont = (action: 'resume' | 'retry' | 'retry-skipped') =>
    shell.work(() => api.continueCategorize(runId, action));
  const cancel = async () => {
    setCancelling(true);
    try {
      await shell.act(async () => {
        if (!(await api.cancelCategorize(runId))) await reload();
      });
    } finally {
      setCancelling(false);
    }
  };

  return (
    <div className="run-report">
      <h2>{runStateLabel(report.job.state)}</h2>
      <p>{progressLine({ ...report, job: progress })}</p>
      <progress aria-label="Photos processed" max={Math.max(1, progress.total)} value={progress.processed} />
      {running && (
        <button type="button" className="button secondary" disabled={cancelling} onClick={cancel}>
          {cancelling ? 'Cancelling…' : 'Cancel categorization'}
        </button>
      )}
      <p className="muted">{ruleLine(spec.model, spec.ruleCount)}</p>
      {spec.warnings.length > 0 && (
        <div className="warnings">
          <h3>Source warnings</h3>
          <ul>
            {spec.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </div>
      )}
      <section aria-label="Categorization results">
        <h3>Categorization results</h3>
        <dl className="result-list">
          {rows.map((r) => (
            <div key={r.label}>
              <dt>{r.label}</dt>
              <dd>
                {formatNumber(r.n)}
                {r.n > 0 && r.link && r.run && (
                  <button type="button" className="button quiet small" onClick={r.run}>
                    {r.link}
                  </button>
                )}
              </dd>
            </div>
          ))}
        </dl>
      </section>
      {report.categories.length > 0 && (
        <section aria-label="Categories in this run">
          <h3>Categories in this run</h3>
          <ul className="run-categories">
            {report.categories.map((c) => (
              <li key={c.id}>
                <button
                  type="button"
                  className="button quiet small"
                  onClick={() => shell.open('run-photos', { run: scope('', c.id) })}
                >
                  {c.name}
                </button>{' '}
                <span className="count">{formatNumber(c.count)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {!running && counts.categorized + counts.manual > 0 && (
        <div className="toolbar">
          <button
            type="button"
            className="button secondary"
            disabled={busy}
            onClick={() => void startExport(shell, runExport(runId))}
          >
            Export copies…
          </button>
        </div>
      )}
      {!running && (
        <div className="toolbar">
          {report.canContinue ? (
            <>
              {counts.pending > 0 && (
                <button type="button" className="button primary" disabled={busy} onClick={() => cont('resume')}>
                  Resume unfinished
                </button>
              )}
              {counts.failed > 0 && (
                <button
                  type="button"
                  className="button secondary"
                  disabled={busy || counts.pending > 0}
                  onClick={() => cont('retry')}
                >
                  Retry failed
                </button>
              )}
              {counts.skipped > 0 && (
                <button
                  type="button"
                  className="button secondary"
                  disabled={busy || counts.pending > 0}
                  onClick={() => cont('retry-skipped')}
                >
                  Retry skipped
                </button>
              )}
              {counts.pending > 0 && counts.failed + counts.skipped > 0 && (
                <span className="muted">Resume unfinished photos before retrying issues.</span>
              )}
            </>
          ) : (
            <p className="notice">{report.continuationProblem}</p>
          )}
        </div>
      )}
      {issues && <Issues api={api} runId={runId} kind={issues} onClose={() => setIssues(null)} />}
    </div>
  );
}

export function CategorizeView({ bridge = defaultBridge }: { bridge?: Bridge }) {
  const shell = useShell();
  const { api } = shell;
  const [runs, setRuns] = useState<Job[] | null>(null);
  const [mode, setMode] = useState<'draft' | 'history'>('draft');
  const report = shell.state.report;
  const [selected, setSelected] = useState(() => report || lastRun());
  // Runs are reloaded when a new job appears; the jobs themselves are read only then.
  const newestJob = useJobsValue((jobs) => jobs[0]?.id ?? '');
  const jobs = useJobStore();
  const { setStatus } = shell;

  const select = useCallback((id: string) => {
    rememberRun(id);
    setSelected(id);
    setMode(id ? 'history' : 'draft');
  }, []);
  // Opened for one run's report (from the job bar): that report, even when the view shows.
  useEffect(() => {
    if (report) select(report);
  }, [report, select]);

  useEffect(() => {
    let live = true;
    api.categorizeRuns().then(
      (list) => {
        if (!live) return;
        setRuns(list);
        setSelected((s) => {
          const keep = s && list.some((r) => r.id === s) ? s : (list[0]?.id ?? '');
          rememberRun(keep);
          const inJobs = jobs.get().some((j) => j.id === keep);
          setMode(!keep || (loadPicks().length > 0 && !inJobs) ? 'draft' : 'history');
          return keep;
        });
      },
      (e) => live && setStatus(messageOf(e)),
    );
    return () => {
      live = false;
    };
  }, [api, newestJob, setStatus, jobs]);

  const options = useMemo(() => runs ?? [], [runs]);

  return (
    <div className="categorize">
      <div className="toolbar">
        {mode === 'history' && (
          <button type="button" className="button secondary" onClick={() => setMode('draft')}>
            New run
          </button>
        )}
        <label className="field inline">
          <span>Recent runs</span>
          <select value={mode === 'history' ? selected : ''} onChange={(e) => select(e.target.value)}>
            <option value="">Choose a run…</option>
            {options.map((r) => (
              <option key={r.id} value={r.id}>
                {formatTime(r.started)} · {formatCount(r.total, 'photo')}
              </option>
            ))}
          </select>
        </label>
      </div>
      {mode === 'draft' ? (
        <NewRun
          bridge={bridge}
          onStarted={(job) => {
            setRuns((r) => [job, ...(r ?? []).filter((x) => x.id !== job.id)]);
            select(job.id);
          }}
        />
      ) : (
        selected && <History runId={selected} />
      )}
    </div>
  );
}

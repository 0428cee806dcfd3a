// The report of one run: its progress, results, issues and what can continue.

import { useCallback, useEffect, useState } from 'react';

import type { CategorizeReport } from '../../api';
import { runExport, startExport } from '../../components/ExportDialog';
import { messageOf } from '../../errors';
import { formatCount, formatNumber, formatTime } from '../../format';
import { useJobs, useShell } from '../../shell/context';
import { progressLine, ruleLine, runStateLabel } from './categorize';
import { Continuation } from './Continuation';
import { Issues } from './Issues';
import { RunResults, type ResultRow } from './RunResults';

export function History({ runId }: { runId: string }) {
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
  const rows: ResultRow[] = [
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
      <RunResults rows={rows} />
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
      {!running && <Continuation runId={runId} report={report} />}
      {issues && <Issues api={api} runId={runId} kind={issues} onClose={() => setIssues(null)} />}
    </div>
  );
}

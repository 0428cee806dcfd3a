// Categorize: stage sources, preview them, start a run; and the report of a recorded run with
// its continuation and its issue lists.

import { useCallback, useEffect, useMemo, useState } from 'react';

import type { Job } from '../../api';
import { bridge as defaultBridge, type Bridge } from '../../bridge';
import { messageOf } from '../../errors';
import { formatCount, formatTime } from '../../format';
import { useJobStore, useJobsValue, useShell } from '../../shell/context';
import { lastRun, loadPicks, rememberRun } from './categorize';
import './categorize.css';
import { History } from './History';
import { NewRun } from './NewRun';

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

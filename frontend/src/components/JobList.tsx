import { useEffect, useState } from 'react';

import type { Api, Job } from '../api';
import { startPolling } from '../poll';

const POLL_MS = 1000;

function progressText(job: Job): string {
  if (job.total > 0) return `${job.processed} / ${job.total}`;
  return job.processed > 0 ? `${job.processed}` : '';
}

function timeText(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

function JobRow({ job, current, onCancel }: { job: Job; current: boolean; onCancel: () => void }) {
  const fraction = job.total > 0 ? Math.min(1, job.processed / job.total) : undefined;
  return (
    <li className="job" data-state={job.state}>
      <div className="job-head">
        <span className="job-kind">{job.kind}</span>
        <span className={`badge badge-${job.state}`}>{job.state}</span>
        <span className="job-count">{progressText(job)}</span>
        {job.failed > 0 && <span className="job-failed">{job.failed} failed</span>}
        <span className="job-time">{timeText(job.started)}</span>
        {current && job.state === 'running' && (
          <button type="button" className="button secondary" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
      {job.detail && <div className="job-detail">{job.detail}</div>}
      {job.state === 'running' && (
        <div className={`meter${fraction === undefined ? ' indeterminate' : ''}`} role="progressbar">
          <div className="meter-fill" style={fraction === undefined ? undefined : { width: `${fraction * 100}%` }} />
        </div>
      )}
    </li>
  );
}

/** The live list of background jobs, newest first. */
export function JobList({ api }: { api: Api }) {
  const [jobs, setJobs] = useState<Job[] | undefined>();
  const [error, setError] = useState<string | undefined>();

  useEffect(() => {
    const poller = startPolling(api.jobs, POLL_MS, ({ value, error }) => {
      if (value) {
        setJobs(value);
        setError(undefined);
      } else {
        setError(error instanceof Error ? error.message : String(error));
      }
    });
    return () => poller.stop();
  }, [api]);

  const cancel = () => {
    api.cancel().catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  };

  return (
    <section className="panel" aria-labelledby="jobs-title">
      <h2 id="jobs-title" className="panel-title">
        Jobs
      </h2>
      {error && (
        <div className="notice notice-error" role="alert">
          {error}
        </div>
      )}
      {jobs === undefined && !error && <p className="empty">Loading…</p>}
      {jobs !== undefined && jobs.length === 0 && (
        <p className="empty" data-testid="jobs-empty">
          No jobs yet. Importing photos or installing a model shows its progress here.
        </p>
      )}
      {jobs !== undefined && jobs.length > 0 && (
        <ul className="job-list" data-testid="job-list">
          {jobs.map((job, i) => (
            <JobRow key={job.id} job={job} current={i === 0} onCancel={cancel} />
          ))}
        </ul>
      )}
    </section>
  );
}

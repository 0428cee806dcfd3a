import type { Job } from '../api';
import { jobProgress, kindLabel } from '../format';

/** Progress of the running JOB with its cancel (or "View run") button. */
export function JobBar({ job, onCancel, onViewRun }: { job: Job; onCancel: () => void; onViewRun?: () => void }) {
  const indeterminate = job.total === 0;
  return (
    <div className="jobbar" role="status" aria-label={`${kindLabel(job.kind)} in progress`}>
      {indeterminate ? (
        <progress className="jobbar-meter" aria-label="Progress" />
      ) : (
        <progress className="jobbar-meter" aria-label="Progress" max={job.total} value={job.processed} />
      )}
      <span className="jobbar-text">{jobProgress(job)}</span>
      {job.kind === 'categorize' && onViewRun ? (
        <button type="button" className="button secondary small" onClick={onViewRun}>
          View run
        </button>
      ) : (
        <button type="button" className="button secondary small" onClick={onCancel}>
          Cancel
        </button>
      )}
    </div>
  );
}

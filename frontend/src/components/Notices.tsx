import { X } from 'lucide-react';

function Notice({
  kind,
  text,
  label,
  onDismiss,
}: {
  kind: string;
  text: string;
  label: string;
  onDismiss: () => void;
}) {
  return (
    <div
      className={`notice notice-${kind}`}
      role={kind === 'error' ? 'alert' : 'status'}
      data-testid={`notice-${kind}`}
    >
      <span className="notice-text">{text}</span>
      <button type="button" className="icon-button" aria-label={label} title={label} onClick={onDismiss}>
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}

/** The error, status and job-outcome notices above the content. */
export function Notices({
  error,
  status,
  job,
  onDismiss,
}: {
  error: string;
  status: string;
  job: string;
  onDismiss: (which: 'error' | 'status' | 'job') => void;
}) {
  if (!error && !status && !job) return null;
  return (
    <div className="notices">
      {error && <Notice kind="error" text={error} label="Dismiss error" onDismiss={() => onDismiss('error')} />}
      {status && <Notice kind="status" text={status} label="Dismiss message" onDismiss={() => onDismiss('status')} />}
      {job && <Notice kind="job" text={job} label="Dismiss job outcome" onDismiss={() => onDismiss('job')} />}
    </div>
  );
}

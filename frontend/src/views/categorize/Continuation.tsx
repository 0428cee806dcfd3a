// How a finished run can go on: resume its unfinished photos, retry its failed or skipped
// ones, or why it cannot.

import type { CategorizeReport } from '../../api';
import { useShell } from '../../shell/context';

export function Continuation({ runId, report }: { runId: string; report: CategorizeReport }) {
  const shell = useShell();
  const { api, busy } = shell;
  const { counts } = report;
  const cont = (action: 'resume' | 'retry' | 'retry-skipped') =>
    shell.work(() => api.continueCategorize(runId, action));
  return (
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
  );
}

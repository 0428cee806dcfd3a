// What the review shows: the queue (or the way back to a run), the sort and the name filter.

import { ArrowLeft } from 'lucide-react';

import type { TriagePage, TriageQueue } from '../../api';
import { SearchField, Select } from '../../components/controls';
import { formatNumber } from '../../format';
import { useActions } from '../../shell/context';
import { queueLabels, sorts, type Request } from './triage';

export function TriageToolbar({
  request,
  inRun,
  counts,
  change,
}: {
  request: Request;
  inRun: boolean;
  counts: TriagePage['counts'];
  change: (c: Partial<Request>) => void;
}) {
  const { open } = useActions();
  const allCount = Object.values(counts).reduce((a, b) => a + (b ?? 0), 0);
  return (
    <div className="toolbar">
      {inRun && (
        <button type="button" className="button secondary" onClick={() => open('categorize')}>
          <ArrowLeft size={16} aria-hidden="true" />
          Run results
        </button>
      )}
      {!inRun && (
        <label className="field inline">
          <span>Show</span>
          <select value={request.queue} onChange={(e) => change({ queue: e.target.value as TriageQueue | '' })}>
            <option value="">All uncategorized ({formatNumber(allCount)})</option>
            {queueLabels.map(([q, label]) => (
              <option key={q} value={q}>
                {label} ({formatNumber(counts[q] ?? 0)})
              </option>
            ))}
          </select>
        </label>
      )}
      <Select label="Sort" value={request.sort} options={sorts} onChange={(v) => change({ sort: v })} />
      <SearchField label="Filter filenames" value={request.name} onChange={(text) => change({ name: text })} />
    </div>
  );
}

// Statistics: what the library holds and how it is organised, from the last `Stats`.

import type { ReactNode } from 'react';

import type { Count, Job, Statistics } from '../api';
import { formatCount, formatNumber, formatTime, stateLabel } from '../format';
import { useShell } from '../shell/context';

const HISTOGRAM_FROM = 1.1;
const HISTOGRAM_STEP = 0.02;

function Counts({ stats }: { stats: Statistics }) {
  const items: [string, number][] = [
    ['Photos', stats.total],
    ['Categorized', stats.categorized],
    ['Uncategorized', stats.uncategorized],
    ['Categories', stats.categories],
    ['Tagged', stats.tagged],
    ['Import sessions', stats.sessions],
  ];
  return (
    <dl className="stat-counts">
      {items.map(([label, value]) => (
        <div key={label} className="stat-count">
          <dt>{label}</dt>
          <dd className="num">{formatNumber(value)}</dd>
        </div>
      ))}
    </dl>
  );
}

/**
 * Horizontal bars scaled to the largest count; ONOPEN makes each label a link. With UNIT the
 * label says what is counted ("face · 4 tags") instead of a bare number beside the bar.
 */
function Bars({
  items,
  label,
  onOpen,
  unit,
}: {
  items: Count[];
  label: string;
  onOpen?: (c: Count) => void;
  unit?: string;
}) {
  const largest = Math.max(1, ...items.map((c) => c.count));
  return (
    <ul className="stat-bars" aria-label={label}>
      {items.map((c) => (
        <li key={c.id ?? c.label} className="stat-bar">
          {onOpen ? (
            <button type="button" className="button quiet small stat-bar-label" onClick={() => onOpen(c)}>
              {c.label}
            </button>
          ) : (
            <span className="stat-bar-label">{unit ? `${c.label} · ${formatCount(c.count, unit)}` : c.label}</span>
          )}
          <span className="stat-bar-track" aria-hidden="true">
            <span className="stat-bar-fill" style={{ width: `${(100 * c.count) / largest}%` }} />
          </span>
          {!unit && <span className="num">{formatNumber(c.count)}</span>}
        </li>
      ))}
    </ul>
  );
}

function Histogram({ bins }: { bins: number[] }) {
  const largest = Math.max(1, ...bins);
  const width = 400;
  const height = 120;
  const bar = width / bins.length;
  return (
    <svg
      className="stat-histogram"
      viewBox={`0 0 ${width} ${height + 16}`}
      role="img"
      aria-label="Match distance histogram"
    >
      {bins.map((n, i) => {
        const h = (height * n) / largest;
        const from = (HISTOGRAM_FROM + i * HISTOGRAM_STEP).toFixed(2);
        return (
          <rect key={i} x={i * bar + 1} y={height - h} width={bar - 2} height={h} className="stat-histogram-bar">
            <title>{`${from}: ${formatNumber(n)}`}</title>
          </rect>
        );
      })}
      <text x={0} y={height + 14} className="stat-axis">
        1.10
      </text>
      <text x={width} y={height + 14} textAnchor="end" className="stat-axis">
        1.50
      </text>
    </svg>
  );
}

function Distances({ stats }: { stats: Statistics }) {
  if (stats.mean === null || stats.median === null) return <p className="muted">No calculated assignments</p>;
  const binned = stats.histogram.reduce((sum, n) => sum + n, 0);
  return (
    <>
      {binned === 0 ? (
        // An empty frame would read as a drawing fault: say where the distances are instead.
        // The record has no count of distances; the categorized photos are the ones that can have one.
        <p className="muted stat-histogram-empty">{`No match distances between 1.10 and 1.50 (${formatNumber(stats.categorized - binned)} outside)`}</p>
      ) : (
        <Histogram bins={stats.histogram} />
      )}
      <p className="muted num">
        Mean {stats.mean.toFixed(3)} · Median {stats.median.toFixed(3)}
      </p>
    </>
  );
}

function RecentImports({ jobs }: { jobs: Job[] }) {
  if (jobs.length === 0) return <p className="muted">Your import history will appear here.</p>;
  return (
    <ul className="rows" aria-label="Recent imports">
      {jobs.map((job) => (
        <li key={job.id} className="job-row">
          <span>{formatTime(job.started)}</span>
          <span className="muted num">
            {formatNumber(job.processed)} processed · {formatCount(job.failed, 'issue')}
          </span>
          <span className={`pill state-${job.state}`}>{stateLabel(job.state)}</span>
        </li>
      ))}
    </ul>
  );
}

function Panel({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="panel" aria-labelledby={id}>
      <h2 id={id} className="panel-title">
        {title}
      </h2>
      {children}
    </section>
  );
}

export function StatsView() {
  const { data, open } = useShell();
  const stats = data.stats;
  if (!stats) return <p className="muted">Loading statistics…</p>;
  return (
    <div className="stats">
      <Counts stats={stats} />
      <Panel id="stats-distribution" title="Category distribution">
        {stats.distribution.length === 0 ? (
          <p className="muted">No categorized photos yet.</p>
        ) : (
          <Bars
            items={stats.distribution}
            label="Category distribution"
            onOpen={(c) => open('library', { category: c.id })}
          />
        )}
      </Panel>
      <Panel id="stats-distances" title="Match distances from 1.10 to 1.50">
        <Distances stats={stats} />
      </Panel>
      <Panel id="stats-tags" title="Tags by source">
        {stats.tagSources.length === 0 ? (
          <p className="muted">No tagged photos yet.</p>
        ) : (
          <Bars items={stats.tagSources} label="Tags by source" unit="tag" />
        )}
      </Panel>
      <Panel id="stats-recent" title="Recent imports">
        <RecentImports jobs={stats.recent} />
      </Panel>
    </div>
  );
}

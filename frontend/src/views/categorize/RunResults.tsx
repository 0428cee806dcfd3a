// A run's results: how many photos each outcome got, with a way to review them.

import { formatNumber } from '../../format';

export interface ResultRow {
  label: string;
  n: number;
  link?: string;
  run?: () => void;
}

export function RunResults({ rows }: { rows: ResultRow[] }) {
  return (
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
  );
}

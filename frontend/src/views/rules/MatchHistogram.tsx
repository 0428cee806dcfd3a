// The distribution of match distances of a rule's preview: 40 bars of width 0.05 from 0 to 2,
// with the cutoff marked.

import type { Histogram } from '../../api';
import { formatNumber } from '../../format';

const WIDTH = 400;
const HEIGHT = 96;

export function MatchHistogram({ histogram, cutoff }: { histogram: Histogram; cutoff: number }) {
  const top = Math.max(1, ...histogram.bins);
  const bar = WIDTH / histogram.bins.length;
  const mark = Math.min(Math.max(cutoff, 0), 2) * (WIDTH / 2);
  return (
    <figure className="match-histogram">
      <figcaption className="info-heading">Match distance distribution</figcaption>
      <svg viewBox={`0 0 ${WIDTH} ${HEIGHT + 14}`} role="img" aria-label="Match distance distribution">
        {histogram.bins.map((n, i) => {
          const h = (n / top) * HEIGHT;
          const below = (i + 1) * 0.05 <= cutoff;
          return (
            <rect
              key={i}
              data-testid="histogram-bar"
              x={i * bar + 1}
              y={HEIGHT - h}
              width={bar - 2}
              height={h}
              className={below ? 'bar included' : 'bar'}
            >
              <title>{`${(i * 0.05).toFixed(2)}–${((i + 1) * 0.05).toFixed(2)}: ${n}`}</title>
            </rect>
          );
        })}
        <line x1={mark} x2={mark} y1={0} y2={HEIGHT} className="cutoff-mark" data-testid="cutoff-mark" />
        <text x={0} y={HEIGHT + 12} className="axis">
          0
        </text>
        <text x={WIDTH / 2} y={HEIGHT + 12} className="axis" textAnchor="middle">
          1
        </text>
        <text x={WIDTH} y={HEIGHT + 12} className="axis" textAnchor="end">
          2
        </text>
      </svg>
      <p className="muted" data-testid="preview-line">
        {formatNumber(histogram.included)} of {formatNumber(histogram.total)} indexed photos meet the cutoff.
      </p>
    </figure>
  );
}

// The year scrubber beside a date-sorted grid: one entry per capture year (newest or oldest
// first, as the grid) and one for the photos without a date; choosing one jumps to its first photo.

import type { Timeline } from '../../api';
import { formatCount } from '../../format';
import { UNDATED_LABEL } from './timeline';

import './timeline.css';

export function YearScrubber({
  timeline,
  current,
  onJump,
}: {
  timeline: Timeline;
  /** The offset of the first photo on screen: its year is marked. */
  current: number;
  onJump: (offset: number) => void;
}) {
  const entries = timeline.years.map((y) => ({ label: y.year, count: y.count, offset: y.offset }));
  if (timeline.undated > 0)
    entries.push({ label: UNDATED_LABEL, count: timeline.undated, offset: timeline.undatedOffset });
  if (entries.length === 0) return null;
  // The entry whose photos include CURRENT.
  let shown = -1;
  entries.forEach((e, i) => {
    if (e.offset <= current) shown = i;
  });
  return (
    <nav className="year-scrubber" aria-label="Jump to year">
      <ol>
        {entries.map((e, i) => (
          <li key={e.label}>
            <button
              type="button"
              className="year-scrubber-entry"
              aria-current={i === shown ? 'true' : undefined}
              title={formatCount(e.count, 'photo')}
              onClick={() => onJump(e.offset)}
            >
              {e.label}
            </button>
          </li>
        ))}
      </ol>
    </nav>
  );
}

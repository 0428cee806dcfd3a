import { ChevronLeft, ChevronRight } from 'lucide-react';

import { formatNumber, pageRange } from '../format';

/** "first–last of total" with previous and next; shown only when TOTAL exceeds one page. */
export function Pager({
  offset,
  total,
  limit,
  onMove,
}: {
  offset: number;
  total: number;
  limit: number;
  onMove: (offset: number) => void;
}) {
  if (total <= limit) return null;
  const r = pageRange(offset, total, limit);
  return (
    <nav className="pager" aria-label="Pages">
      <span className="pager-range" data-testid="pager-range">
        {formatNumber(r.first)}–{formatNumber(r.last)} of {formatNumber(total)}
      </span>
      <button
        type="button"
        className="button secondary small"
        aria-label="Previous page"
        disabled={!r.previous}
        onClick={() => onMove(Math.max(0, offset - limit))}
      >
        <ChevronLeft size={16} aria-hidden="true" />
        Previous
      </button>
      <button
        type="button"
        className="button secondary small"
        aria-label="Next page"
        disabled={!r.next}
        onClick={() => onMove(offset + limit)}
      >
        Next
        <ChevronRight size={16} aria-hidden="true" />
      </button>
    </nav>
  );
}

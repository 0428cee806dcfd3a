// What the review shows without photos: a filter to clear, a finished run, or nothing to review.

import { Sparkles } from 'lucide-react';

import { useActions } from '../../shell/context';

export function TriageEmpty({
  filtered,
  inRun,
  onClearFilters,
}: {
  filtered: boolean;
  inRun: boolean;
  onClearFilters: () => void;
}) {
  const { open } = useActions();
  return (
    <div className="empty-state small">
      {filtered ? (
        <>
          <h2>No photos match this review filter</h2>
          <p>Try changing the review filters.</p>
          <button type="button" className="button secondary" onClick={onClearFilters}>
            Clear review filters
          </button>
        </>
      ) : inRun ? (
        <>
          <h2>No unmatched photos left to review in this run</h2>
          <p>Return to the run results to see other outcomes.</p>
        </>
      ) : (
        <>
          <h2>No uncategorized photos</h2>
          <p>Unmatched photos and analysis issues will appear here.</p>
          <button type="button" className="button primary" onClick={() => open('categorize')}>
            <Sparkles size={16} aria-hidden="true" />
            Categorize photos
          </button>
        </>
      )}
    </div>
  );
}

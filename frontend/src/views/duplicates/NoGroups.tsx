// What a tab without groups says: a scan that found none offers the next looser preset.

import { Search } from 'lucide-react';

import type { Preset } from './duplicates';

export function NoGroups({ tab, wider, onWider }: { tab: 'review' | 'reviewed'; wider?: Preset; onWider: () => void }) {
  return (
    <div className="empty-state small">
      {tab === 'review' ? (
        <>
          <h2>No groups to review</h2>
          <p>Use a wider similarity preset or index more photos.</p>
          {wider && (
            <button type="button" className="button secondary" onClick={onWider}>
              <Search size={16} aria-hidden="true" />
              Scan again with “{wider.label}”
            </button>
          )}
        </>
      ) : (
        <>
          <h2>No reviewed groups in this scan</h2>
          <p>Keep or dismiss a group to see it here.</p>
        </>
      )}
    </div>
  );
}

// A gallery without cards: no category at all yet, or none that matches the filters.

import { Plus } from 'lucide-react';

export function NoCategories({ none, onCreate }: { none: boolean; onCreate: () => void }) {
  return (
    <div className="empty-state small">
      {none ? (
        <>
          <h2>No categories yet</h2>
          <p>Create a rule to begin organizing your library.</p>
          <button type="button" className="button primary" onClick={onCreate}>
            <Plus size={16} aria-hidden="true" />
            New category
          </button>
        </>
      ) : (
        <>
          <h2>No categories match</h2>
          <p>Try a different name or clear tag filters.</p>
        </>
      )}
    </div>
  );
}

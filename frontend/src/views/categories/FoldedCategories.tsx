// With no categorized photo the cards would be a wall of blank covers: what to do first, and
// a quiet button that shows them anyway.

import { FolderPlus, RefreshCw, Settings, SlidersHorizontal } from 'lucide-react';

import { formatCount } from '../../format';
import { useShell } from '../../shell/context';

export function FoldedCategories({
  totalCategories,
  cardCount,
  onUnfold,
}: {
  totalCategories: number;
  cardCount: number;
  onUnfold: () => void;
}) {
  const shell = useShell();
  const { api, data } = shell;
  return (
    <div className="empty-state small">
      <h2>No categorized photos yet</h2>
      {data.stats && data.stats.total === 0 ? (
        <>
          <p>Add photos and Ondalux sorts them into your {formatCount(totalCategories, 'category')}.</p>
          <button
            type="button"
            className="button primary"
            disabled={shell.busy}
            onClick={() => void shell.work(api.chooseFolder)}
          >
            <FolderPlus size={16} aria-hidden="true" />
            Choose a folder
          </button>
        </>
      ) : !data.models?.active ? (
        <>
          <p>Install a model to sort your photos into your {formatCount(totalCategories, 'category')}.</p>
          <button type="button" className="button primary" onClick={() => shell.open('settings')}>
            <Settings size={16} aria-hidden="true" />
            Model options
          </button>
        </>
      ) : data.models.indexed < data.models.ready ? (
        <>
          <p>Index the library to sort your photos into your {formatCount(totalCategories, 'category')}.</p>
          <button
            type="button"
            className="button primary"
            disabled={shell.busy}
            onClick={() => void shell.work(api.reindex)}
          >
            <RefreshCw size={16} aria-hidden="true" />
            Reindex library
          </button>
        </>
      ) : (
        <>
          <p>None of your photos is close enough to a rule yet: widen a rule’s cutoff to let photos in.</p>
          <button type="button" className="button primary" onClick={() => shell.open('rules')}>
            <SlidersHorizontal size={16} aria-hidden="true" />
            Edit Rules
          </button>
        </>
      )}
      <button type="button" className="button quiet small" onClick={onUnfold}>
        {`Show the ${formatCount(cardCount, 'category')}`}
      </button>
    </div>
  );
}

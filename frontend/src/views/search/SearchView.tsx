// Semantic Search: a description, a reference image (optionally cropped) or both, ranked by the
// active model; the cutoff and the adaptive cut re-page the stored search without encoding
// again, and the matches can be saved as an album or the search as a category.

import { useState } from 'react';

import { ModelSetupBanner } from '../../components/ModelSetupBanner';
import type { SearchMode } from './search';
import './search.css';
import { SemanticPanel } from './SemanticPanel';
import { TextSearch } from './TextSearch';
import { useSemanticSearch } from './useSemanticSearch';

const modes: [SearchMode, string][] = [
  ['semantic', 'Descriptions'],
  ['ocr', 'Text in photos'],
  ['filename', 'Filenames'],
];

export function SearchView() {
  const [mode, setMode] = useState<SearchMode>('semantic');
  const search = useSemanticSearch();

  return (
    <div className="search-view">
      <ModelSetupBanner />
      {modes.length > 1 && (
        <div className="segmented" role="tablist" aria-label="Search mode">
          {modes.map(([m, label]) => (
            <button
              key={m}
              type="button"
              role="tab"
              aria-selected={mode === m}
              className={mode === m ? 'active' : ''}
              onClick={() => setMode(m)}
            >
              {label}
            </button>
          ))}
        </div>
      )}
      {mode !== 'semantic' && <TextSearch key={mode} mode={mode} />}
      {mode === 'semantic' && <SemanticPanel search={search} />}
    </div>
  );
}

// What the search view shows before its first search: how to begin.

import { FolderPlus, ImagePlus, Settings } from 'lucide-react';

import { useShell } from '../../shell/context';

export function SearchIntro({ onChooseReference }: { onChooseReference: () => void }) {
  const shell = useShell();
  const { api, data, busy } = shell;
  const modelActive = !!data.models?.active;
  return (
    <div className="empty-state small">
      {data.stats && data.stats.total === 0 ? (
        <>
          <h2>No photos to search yet</h2>
          <p>Add photos to find them by a description or an example image.</p>
          <button
            type="button"
            className="button primary"
            disabled={busy}
            onClick={() => void shell.work(api.chooseFolder)}
          >
            <FolderPlus size={16} aria-hidden="true" />
            Choose a folder
          </button>
        </>
      ) : !modelActive ? (
        <>
          <h2>Search needs a model</h2>
          <p>Install a model and index your photos to search them by description.</p>
          <button type="button" className="button primary" onClick={() => shell.open('settings')}>
            <Settings size={16} aria-hidden="true" />
            Model options
          </button>
        </>
      ) : (
        <>
          <h2>Find photos by what they show</h2>
          <p>Describe the photos you want above, or start from an example image.</p>
          <button type="button" className="button secondary" disabled={busy} onClick={onChooseReference}>
            <ImagePlus size={16} aria-hidden="true" />
            Choose a reference image
          </button>
        </>
      )}
    </div>
  );
}

// What Visualize shows instead of a drawing: a model to install or an index to build first,
// a window without WebGL, or a view not generated yet.

import { RefreshCw, Settings } from 'lucide-react';

import { useShell } from '../../shell/context';

export function ClusterNeedsModel() {
  const shell = useShell();
  const { api, data } = shell;
  return (
    <div className="empty-state">
      <p>Install a model and index your photos to see clusters.</p>
      {data.models?.active ? (
        <button
          type="button"
          className="button primary"
          disabled={shell.busy}
          onClick={() => void shell.work(api.reindex)}
        >
          <RefreshCw size={16} aria-hidden="true" />
          Reindex library
        </button>
      ) : (
        <button type="button" className="button primary" onClick={() => shell.open('settings')}>
          <Settings size={16} aria-hidden="true" />
          Model options
        </button>
      )}
    </div>
  );
}

export function NothingDrawn({ withoutWebgl, explanation }: { withoutWebgl: boolean; explanation: string }) {
  return withoutWebgl ? (
    <div className="empty-state">
      <h2>3-D views need WebGL</h2>
      <p>This window cannot draw WebGL, so this view cannot be shown. The photo map works without it.</p>
    </div>
  ) : (
    <div className="empty-state">
      <h2>Generate a view from your library</h2>
      <p>{explanation}</p>
    </div>
  );
}

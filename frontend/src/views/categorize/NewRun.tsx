// A new run: its sources, the preview of what it would process, and the start.

import { useCallback, useEffect, useState } from 'react';

import type { CategorizePick, Job, RunPreview } from '../../api';
import type { Bridge } from '../../bridge';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useShell } from '../../shell/context';
import { useStored } from '../../storage';
import { decodeWorkers, loadPicks, savePicks, WORKERS_KEY } from './categorize';
import { RunPreviewPanel } from './RunPreviewPanel';
import { SourcePicker } from './SourcePicker';

export function NewRun({ bridge, onStarted }: { bridge: Bridge; onStarted: (job: Job) => void }) {
  const shell = useShell();
  const { api, data, busy } = shell;
  const [picks, setPicksState] = useState<CategorizePick[]>(loadPicks);
  const [sources, setSources] = useState<string[]>([]);
  const [albums, setAlbums] = useState<string[]>([]);
  const [workers, setWorkers] = useStored(WORKERS_KEY, decodeWorkers);
  const [preview, setPreview] = useState<{ key: string; result: RunPreview } | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [starting, setStarting] = useState(false);
  const request = useLatestRequest();

  const setPicks = useCallback((f: (p: CategorizePick[]) => CategorizePick[]) => {
    setPicksState((p) => {
      const next = f(p);
      savePicks(next);
      return next;
    });
  }, []);

  useEffect(
    () =>
      bridge.on('categorize-pick', (datum) => {
        const pick = (typeof datum === 'string' ? JSON.parse(datum) : datum) as CategorizePick;
        setPicks((p) => [...p, pick]);
      }),
    [bridge, setPicks],
  );

  const hasModel = !!data.models?.active;
  const rules = data.categories.length;
  // A preview belongs to the exact selection, pack and rules that produced it.
  const key = JSON.stringify([
    picks.map((p) => p.id),
    sources,
    albums,
    data.models?.pack ?? '',
    rules,
    data.categories.map((c) => [c.id, c.query, c.clip, c.siglip]),
  ]);
  const current = preview && preview.key === key ? preview.result : null;
  const selectedAny = picks.length + sources.length + albums.length > 0;

  const choose = (kind: 'folder' | 'files') =>
    shell.act(async () => {
      const pick = await api.chooseCategorizeSources(kind);
      if (pick) setPicks((p) => [...p, pick]);
    });
  const remove = (id: string) =>
    shell.act(async () => {
      await api.removeCategorizePick(id);
      setPicks((p) => p.filter((x) => x.id !== id));
    });
  const runPreview = async () => {
    const mine = request.begin();
    setPreviewing(true);
    try {
      await shell.act(async () => {
        const result = await api.previewCategorize(
          picks.map((p) => p.id),
          sources,
          albums,
        );
        if (mine()) setPreview({ key, result });
      });
    } finally {
      if (mine()) setPreviewing(false);
    }
  };
  const cancelPreview = () => {
    // The answer of the abandoned preview is ignored when it arrives.
    request.cancel();
    setPreviewing(false);
  };
  const start = async () => {
    if (!current || current.total === 0) return;
    setStarting(true);
    try {
      await shell.work(async () => onStarted(await api.startCategorize(current.id, workers)));
    } finally {
      setStarting(false);
    }
  };

  return (
    <div className="categorize-new">
      <SourcePicker
        picks={picks}
        sources={sources}
        albums={albums}
        onChoose={(kind) => void choose(kind)}
        onRemove={(id) => void remove(id)}
        onSources={setSources}
        onAlbums={setAlbums}
        workers={workers}
        onWorkers={setWorkers}
      />

      {!hasModel && (
        <p className="notice">
          Load a local model to preview and start categorization.{' '}
          <button type="button" className="button quiet small" onClick={() => shell.open('settings')}>
            Local models
          </button>
        </p>
      )}
      {hasModel && rules === 0 && (
        <p className="notice">
          Create a category rule first.{' '}
          <button type="button" className="button quiet small" onClick={() => shell.open('rules')}>
            Edit rules
          </button>
        </p>
      )}

      {previewing ? (
        <div className="toolbar" aria-live="polite">
          <span>Counting unique photos…</span>
          <button type="button" className="button secondary" onClick={cancelPreview}>
            Cancel preview
          </button>
        </div>
      ) : (
        !current && (
          <button
            type="button"
            className="button primary"
            disabled={busy || !hasModel || rules === 0 || !selectedAny}
            onClick={runPreview}
          >
            Preview
          </button>
        )
      )}

      {current && !previewing && (
        <RunPreviewPanel
          current={current}
          busy={busy}
          starting={starting}
          onRefresh={() => void runPreview()}
          onStart={() => void start()}
        />
      )}
    </div>
  );
}

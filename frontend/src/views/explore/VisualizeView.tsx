// Visualize: four views generated from the library on request. A newer request replaces an
// older one whose answer is then dropped; "Cancel" drops the one in flight.

import { FolderPlus, RefreshCw, Tags } from 'lucide-react';
import { useRef, useState } from 'react';

import type { MapFilter, MapPhoto, Photo, PhotoMap, Scene, ScenePoint, Terrain } from '../../api';
import { messageOf } from '../../errors';
import { useShell } from '../../shell/context';
import { emptyMapFilter, isEmpty, mapCaption, modes, tagSources, terrainCaption, type Mode } from './explore';
import { ClusterNeedsModel, NothingDrawn } from './EmptyViews';
import { NebulaControls, TerrainControls } from './ModeControls';
import { PhotoMapCanvas } from './PhotoMapCanvas';
import { SceneCanvas, webglAvailable } from './SceneCanvas';
import { TerrainCanvas } from './TerrainCanvas';
import '../../styles/explore.css';
import { CategorySelect } from '../../components/controls';
import { useLatestRequest } from '../../hooks/useLatestRequest';

type Result =
  | { mode: 'cluster'; scene: Scene }
  | { mode: 'nebula'; scene: Scene }
  | { mode: 'terrain'; terrain: Terrain }
  | { mode: 'map'; map: PhotoMap };

function stubPhoto(id: string, name: string): Photo {
  return {
    id,
    name,
    size: 0,
    status: '',
    present: true,
    category: '',
    categoryName: '',
    manual: false,
    metadata: {},
    processed: 0,
  };
}

/** The one action that gives MODE's view something to draw. */
function FillAction({ mode }: { mode: Mode }) {
  const shell = useShell();
  const { api, busy, data } = shell;
  if (mode === 'nebula') {
    return (
      <button type="button" className="button primary" onClick={() => shell.open('tags')}>
        <Tags size={16} aria-hidden="true" />
        Tags &amp; OCR
      </button>
    );
  }
  if (mode === 'cluster' && (data.stats?.total ?? 0) > 0) {
    return (
      <button type="button" className="button primary" disabled={busy} onClick={() => void shell.work(api.reindex)}>
        <RefreshCw size={16} aria-hidden="true" />
        Reindex library
      </button>
    );
  }
  return (
    <button type="button" className="button primary" disabled={busy} onClick={() => void shell.work(api.chooseFolder)}>
      <FolderPlus size={16} aria-hidden="true" />
      Choose a folder
    </button>
  );
}

export default function VisualizeView() {
  const shell = useShell();
  const { api, data } = shell;
  const [mode, setMode] = useState<Mode>('cluster');
  const [results, setResults] = useState<Partial<Record<Mode, Result>>>({});
  const [running, setRunning] = useState<Mode | null>(null);
  const [error, setError] = useState('');
  const request = useLatestRequest();

  const [category, setCategory] = useState('');
  const [sources, setSources] = useState<string[]>(tagSources.map(([id]) => id));
  const [minPhotos, setMinPhotos] = useState(1);
  const [minShared, setMinShared] = useState(1);
  const [axisX, setAxisX] = useState('focal');
  const [axisZ, setAxisZ] = useState('aperture');
  const [resolution, setResolution] = useState(60);
  const [wireframe, setWireframe] = useState(false);
  const [contours, setContours] = useState(true);
  const [mapFilter, setMapFilter] = useState<MapFilter>(emptyMapFilter);

  const webgl = useRef(webglAvailable()).current;
  const info = modes.find((m) => m.id === mode)!;
  const result = results[mode];

  /** Asks for the current mode's view; FILTER stands in for the map filter not yet in state. */
  async function generate(filter: MapFilter = mapFilter) {
    const ticket = request.begin();
    const which = mode;
    setRunning(which);
    setError('');
    try {
      let next: Result;
      if (which === 'cluster') next = { mode: 'cluster', scene: await api.cluster({ category }) };
      else if (which === 'nebula') next = { mode: 'nebula', scene: await api.nebula(sources, minPhotos, minShared) };
      else if (which === 'terrain') next = { mode: 'terrain', terrain: await api.terrain(axisX, axisZ, resolution) };
      else next = { mode: 'map', map: await api.photoMap(filter) };
      if (!ticket()) return;
      setResults((r) => ({ ...r, [which]: next }));
    } catch (e) {
      if (ticket()) setError(messageOf(e));
    } finally {
      if (ticket()) setRunning(null);
    }
  }

  function cancel() {
    request.cancel();
    setRunning(null);
  }

  const openPhoto = (id: string, name: string) =>
    shell.openViewer({ photos: [stubPhoto(id, name)], offset: 0, total: 1, limit: 1 }, 0, null);
  const onPick = (p: ScenePoint) => {
    if (mode === 'nebula') shell.open('library', { tags: [p.label] });
    else openPhoto(p.id, p.label);
  };

  // Clusters come from the embeddings of the active model: without one, or before a single
  // photo has one, there is nothing to ask for.
  const needsModel = mode === 'cluster' && data.models !== null && (!data.models.active || data.models.indexed === 0);
  const empty = result
    ? isEmpty(mode, 'scene' in result ? result.scene : 'terrain' in result ? result.terrain : result.map)
    : false;
  const needsWebgl = mode !== 'map';

  return (
    <div className="visualize">
      <div className="segmented" role="tablist" aria-label="Visualization">
        {modes.map((m) => (
          <button
            key={m.id}
            type="button"
            role="tab"
            aria-selected={mode === m.id}
            className={mode === m.id ? 'segment active' : 'segment'}
            onClick={() => {
              setMode(m.id);
              setError('');
            }}
          >
            {m.label}
          </button>
        ))}
      </div>
      <p className="muted">{info.explanation}</p>

      <div className="toolbar visualize-controls">
        {mode === 'cluster' && (
          <CategorySelect
            label="Category"
            all="Entire library"
            categories={data.categories}
            value={category}
            onChange={setCategory}
            className={null}
          />
        )}
        {mode === 'nebula' && (
          <NebulaControls
            sources={sources}
            setSources={setSources}
            minPhotos={minPhotos}
            setMinPhotos={setMinPhotos}
            minShared={minShared}
            setMinShared={setMinShared}
          />
        )}
        {mode === 'terrain' && (
          <TerrainControls
            axisX={axisX}
            setAxisX={setAxisX}
            axisZ={axisZ}
            setAxisZ={setAxisZ}
            resolution={resolution}
            setResolution={setResolution}
            wireframe={wireframe}
            setWireframe={setWireframe}
            contours={contours}
            setContours={setContours}
          />
        )}
        {mode === 'map' && (
          <MapFilterPanel
            filter={mapFilter}
            cameras={results.map?.mode === 'map' ? results.map.map.cameras : []}
            onChange={setMapFilter}
            onReset={() => {
              setMapFilter(emptyMapFilter);
              // A drawn map shows the whole library again at once, not only after "Rebuild".
              if (results.map) void generate(emptyMapFilter);
            }}
          />
        )}
        <div className="spacer" />
        {running === mode ? (
          <>
            <span className="muted">Calculating…</span>
            <button type="button" className="button secondary" onClick={cancel}>
              Cancel
            </button>
          </>
        ) : (
          !needsModel && (
            <button type="button" className="button primary" onClick={() => void generate()}>
              {result ? 'Rebuild' : 'Generate'}
            </button>
          )
        )}
      </div>

      {error && (
        <div className="notice notice-error" role="alert">
          {error}
        </div>
      )}
      {needsModel ? (
        <ClusterNeedsModel />
      ) : !result || (needsWebgl && !webgl && !empty) ? (
        <NothingDrawn withoutWebgl={needsWebgl && !webgl} explanation={info.explanation} />
      ) : empty ? (
        <div className="empty-state">
          <h2>Not enough data to draw this view</h2>
          <p>{info.explanation}</p>
          <FillAction mode={mode} />
        </div>
      ) : result.mode === 'cluster' || result.mode === 'nebula' ? (
        <SceneCanvas
          kind={result.mode}
          scene={result.scene}
          label={result.mode === 'cluster' ? 'Cluster projection' : 'Tag co-occurrence graph'}
          onPick={onPick}
        />
      ) : result.mode === 'terrain' ? (
        <>
          <p className="caption tabular">{terrainCaption(result.terrain)}</p>
          <TerrainCanvas terrain={result.terrain} x={axisX} z={axisZ} wireframe={wireframe} contours={contours} />
        </>
      ) : (
        <>
          <p className="caption tabular">{mapCaption(result.map)}</p>
          <PhotoMapCanvas map={result.map} onOpen={(p: MapPhoto) => openPhoto(p.id, p.name)} />
        </>
      )}
    </div>
  );
}

function MapFilterPanel({
  filter,
  cameras,
  onChange,
  onReset,
}: {
  filter: MapFilter;
  cameras: string[];
  onChange: (f: MapFilter) => void;
  onReset: () => void;
}) {
  const { data } = useShell();
  const selected = (e: React.ChangeEvent<HTMLSelectElement>) => Array.from(e.target.selectedOptions, (o) => o.value);
  return (
    <fieldset className="inline-fields map-filter">
      <legend>Filter map</legend>
      <label>
        Categories
        <select multiple value={filter.categories} onChange={(e) => onChange({ ...filter, categories: selected(e) })}>
          {data.categories.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Cameras
        <select multiple value={filter.cameras} onChange={(e) => onChange({ ...filter, cameras: selected(e) })}>
          {cameras.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
      </label>
      <label>
        From
        <input type="date" value={filter.from} onChange={(e) => onChange({ ...filter, from: e.target.value })} />
      </label>
      <label>
        To
        <input type="date" value={filter.to} onChange={(e) => onChange({ ...filter, to: e.target.value })} />
      </label>
      <label>
        Tag
        <input type="text" value={filter.tag} onChange={(e) => onChange({ ...filter, tag: e.target.value })} />
      </label>
      <label>
        <input
          type="checkbox"
          checked={filter.hotspots}
          onChange={(e) => onChange({ ...filter, hotspots: e.target.checked })}
        />
        500 m hot spots
      </label>
      <button type="button" className="button quiet small" onClick={onReset}>
        Reset filters
      </button>
    </fieldset>
  );
}

// The controls of two modes: which tags the nebula links and how strongly, and the terrain's
// axes, resolution and drawing.

import type { Dispatch, SetStateAction } from 'react';

import { tagSources, terrainAxes } from './explore';

function clamp(v: number, lo: number, hi: number) {
  return Number.isFinite(v) ? Math.min(hi, Math.max(lo, Math.round(v))) : lo;
}

export interface NebulaSettings {
  sources: string[];
  setSources: Dispatch<SetStateAction<string[]>>;
  minPhotos: number;
  setMinPhotos: (n: number) => void;
  minShared: number;
  setMinShared: (n: number) => void;
}

export function NebulaControls({
  sources,
  setSources,
  minPhotos,
  setMinPhotos,
  minShared,
  setMinShared,
}: NebulaSettings) {
  return (
    <>
      <fieldset className="inline-fields">
        <legend>Tag sources</legend>
        {tagSources.map(([id, label]) => (
          <label key={id}>
            <input
              type="checkbox"
              checked={sources.includes(id)}
              onChange={(e) => setSources((s) => (e.target.checked ? [...s, id] : s.filter((x) => x !== id)))}
            />
            {label}
          </label>
        ))}
      </fieldset>
      <label>
        Minimum photos
        <input
          type="number"
          min={1}
          max={50}
          value={minPhotos}
          onChange={(e) => setMinPhotos(clamp(e.target.valueAsNumber, 1, 50))}
        />
      </label>
      <label>
        Shared photos
        <input
          type="number"
          min={1}
          max={20}
          value={minShared}
          onChange={(e) => setMinShared(clamp(e.target.valueAsNumber, 1, 20))}
        />
      </label>
    </>
  );
}

export interface TerrainSettings {
  axisX: string;
  setAxisX: (axis: string) => void;
  axisZ: string;
  setAxisZ: (axis: string) => void;
  resolution: number;
  setResolution: (n: number) => void;
  wireframe: boolean;
  setWireframe: (on: boolean) => void;
  contours: boolean;
  setContours: (on: boolean) => void;
}

export function TerrainControls(t: TerrainSettings) {
  const {
    axisX,
    setAxisX,
    axisZ,
    setAxisZ,
    resolution,
    setResolution,
    wireframe,
    setWireframe,
    contours,
    setContours,
  } = t;
  return (
    <>
      <label>
        X axis
        <select value={axisX} onChange={(e) => setAxisX(e.target.value)}>
          {terrainAxes.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Z axis
        <select value={axisZ} onChange={(e) => setAxisZ(e.target.value)}>
          {terrainAxes.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Resolution
        <input
          type="range"
          aria-label="Resolution"
          min={20}
          max={80}
          step={5}
          value={resolution}
          onChange={(e) => setResolution(e.target.valueAsNumber)}
        />
        <span className="tabular">{resolution}</span>
      </label>
      <label>
        <input type="checkbox" checked={wireframe} onChange={(e) => setWireframe(e.target.checked)} />
        Wireframe
      </label>
      <label>
        <input type="checkbox" checked={contours} onChange={(e) => setContours(e.target.checked)} />
        Contours
      </label>
    </>
  );
}

// The scan's controls (how similar, over what, start or cancel) and what it reports.

import { Search, X } from 'lucide-react';

import type { DuplicateGroup } from '../../api';
import { CategorySelect } from '../../components/controls';
import { useShell } from '../../shell/context';
import { PRESETS, scanSummary } from './duplicates';

export interface Scan {
  state: 'idle' | 'scanning' | 'done' | 'failed' | 'cancelled';
  groups: DuplicateGroup[];
  error?: string;
}

export function ScanToolbar({
  preset,
  onPreset,
  scope,
  onScope,
  scanning,
  hasModel,
  onScan,
  onCancel,
}: {
  preset: number;
  onPreset: (value: number) => void;
  scope: string;
  onScope: (categoryId: string) => void;
  scanning: boolean;
  hasModel: boolean;
  onScan: () => void;
  onCancel: () => void;
}) {
  const { data } = useShell();
  return (
    <div className="toolbar">
      <label className="field inline">
        <span>Similarity</span>
        <select value={preset} onChange={(e) => onPreset(Number(e.target.value))}>
          {PRESETS.map((p) => (
            <option key={p.value} value={p.value}>
              {p.label}
            </option>
          ))}
        </select>
      </label>
      <CategorySelect
        label="Scope"
        all="Entire library"
        categories={data.categories}
        value={scope}
        onChange={onScope}
      />
      {scanning ? (
        <button type="button" className="button secondary" onClick={onCancel}>
          <X size={16} aria-hidden="true" />
          Cancel scan
        </button>
      ) : (
        <button type="button" className="button primary" disabled={!hasModel} onClick={onScan}>
          <Search size={16} aria-hidden="true" />
          Find similar photos
        </button>
      )}
    </div>
  );
}

/** The scan's state and the last decision's message, read out as they change. */
export function ScanStatus({ scan, status }: { scan: Scan; status: string }) {
  return (
    <div role="status" className="dup-status">
      {scan.state === 'scanning' && <p className="loading">Scanning indexed photos…</p>}
      {scan.state === 'done' && <p>{scanSummary(scan.groups.length)}</p>}
      {scan.state === 'cancelled' && <p>Scan cancelled.</p>}
      {scan.state === 'failed' && <p className="danger-text">Scan failed. {scan.error}</p>}
      {status && <p className="dup-message">{status}</p>}
    </div>
  );
}

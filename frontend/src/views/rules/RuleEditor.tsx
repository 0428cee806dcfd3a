// The editor of one rule: its name, description and cutoffs, the preview of what it matches,
// and, once saved, its example images.

import { useEffect, useRef, useState } from 'react';

import type { Category, Histogram } from '../../api';
import { messageOf } from '../../errors';
import { useShell } from '../../shell/context';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { ExampleImages } from './ExampleImages';
import { MatchHistogram } from './MatchHistogram';
import { clampCutoff, NAME_MAX, QUERY_MAX, PREVIEW_DELAY_MS } from './rules';
import '../../styles/review.css';

export function RuleEditor({ start, onClose }: { start: Category; onClose: () => void }) {
  const shell = useShell();
  const { api, busy, data } = shell;
  const [draft, setDraft] = useState<Category>(start);
  const [histogram, setHistogram] = useState<Histogram | null>(null);
  const [previewError, setPreviewError] = useState('');
  const [previewing, setPreviewing] = useState(false);
  const latest = useLatestRequest();
  const siglip = data.models?.active === 'siglip2';
  const modelActive = !!data.models?.active;
  const saved = data.categories.find((c) => c.id === draft.id);

  // A rule opened for editing (or a new one) takes the keyboard at its first field.
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    setDraft(start);
    nameField.current?.focus({ preventScroll: true });
    nameField.current?.scrollIntoView?.({ block: 'nearest' });
  }, [start]);

  const preview = async (c: Category) => {
    const current = latest.begin();
    setPreviewing(true);
    try {
      const h = await api.matchPreview(c);
      if (current()) {
        setHistogram(h);
        setPreviewError('');
      }
    } catch (e) {
      if (current()) setPreviewError(messageOf(e));
    } finally {
      if (current()) setPreviewing(false);
    }
  };

  // Once a preview is shown, edits of what it depends on ask again after they settle; the
  // draft's other fields and the preview's own arrival ask nothing.
  const shownOnce = histogram !== null || previewError !== '';
  const again = useRef({ shownOnce, draft, preview });
  again.current = { shownOnce, draft, preview };
  useEffect(() => {
    if (!again.current.shownOnce) return;
    const timer = setTimeout(() => void again.current.preview(again.current.draft), PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
  }, [draft.query, draft.clip, draft.siglip]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    let id = '';
    const ok = await shell.change(async () => {
      id = await api.saveCategory(draft);
    }, 'Category saved. Reindex to update automatic assignments.');
    if (ok) setDraft((d) => ({ ...d, id }));
  };

  const field = (key: 'clip' | 'siglip', label: string) => (
    <label className="field">
      <span>{label}</span>
      <input
        type="number"
        min={0.001}
        max={2}
        step={0.001}
        required
        value={draft[key]}
        onChange={(e) => {
          const v = e.target.valueAsNumber;
          if (Number.isFinite(v)) setDraft((d) => ({ ...d, [key]: clampCutoff(v) }));
        }}
      />
    </label>
  );

  return (
    <form className="rule-editor" aria-label={draft.id ? 'Edit rule' : 'New category'} onSubmit={save}>
      <h2 className="panel-title">{draft.id ? 'Edit rule' : 'New category'}</h2>
      <label className="field">
        <span>Name</span>
        <input
          ref={nameField}
          value={draft.name}
          required
          maxLength={NAME_MAX}
          autoComplete="off"
          onChange={(e) => setDraft((d) => ({ ...d, name: e.target.value }))}
        />
      </label>
      <label className="field">
        <span>Description</span>
        <textarea
          value={draft.query}
          required
          maxLength={QUERY_MAX}
          onChange={(e) => setDraft((d) => ({ ...d, query: e.target.value }))}
        />
      </label>
      <div className="cutoffs">
        {field('clip', 'CLIP cutoff')}
        {field('siglip', 'SigLIP 2 cutoff')}
      </div>
      <p className="help">Smaller distances require a closer match. A photo joins the closest rule it qualifies for.</p>
      <div className="row">
        <button type="submit" className="button primary" disabled={busy || !draft.name.trim() || !draft.query.trim()}>
          Save rule
        </button>
        <button
          type="button"
          className="button secondary"
          disabled={!modelActive || previewing}
          title={modelActive ? undefined : 'Install a model first'}
          onClick={() => void preview(draft)}
        >
          Preview matches
        </button>
        <button type="button" className="button quiet" onClick={onClose}>
          Close
        </button>
      </div>
      {previewError && (
        <p className="field-error" role="alert">
          {previewError}
        </p>
      )}
      {histogram && <MatchHistogram histogram={histogram} cutoff={siglip ? draft.siglip : draft.clip} />}
      {saved && <ExampleImages saved={saved} onDeleted={onClose} />}
    </form>
  );
}

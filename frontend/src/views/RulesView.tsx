// Edit Rules: the category table in rule order or sorted, the editor with its live match
// preview, examples, import and export of definitions, and restoring the defaults.

import { ArrowDown, ArrowUp, Download, Plus, RefreshCw, RotateCcw, Trash2, Upload } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';

import type { Category, Histogram } from '../api';
import { messageOf } from '../errors';
import { formatCount, formatNumber } from '../format';
import { useShell } from '../shell/context';
import { useLatestRequest } from '../hooks/useLatestRequest';
import { MatchHistogram } from './MatchHistogram';
import '../styles/review.css';
import { ConfirmButton, SearchField, Select } from '../components/controls';

export type RuleSort = 'order' | 'name' | 'count' | 'threshold';

const sorts: [RuleSort, string][] = [
  ['order', 'Rule order'],
  ['name', 'Name'],
  ['count', 'Photo count'],
  ['threshold', 'Threshold'],
];

const NAME_MAX = 100;
const QUERY_MAX = 2048;
/** How long edits settle before the shown preview is asked again. */
export const PREVIEW_DELAY_MS = 300;

export const newCategory = (): Category => ({
  id: '',
  name: '',
  query: '',
  clip: 1.3,
  siglip: 1.369,
  count: 0,
  examples: [],
});

/** The categories TEXT selects (name or description, ignoring case), in SORT's order. */
export function sortRules(categories: Category[], text: string, sort: RuleSort, siglip: boolean): Category[] {
  const needle = text.trim().toLowerCase();
  const shown = categories.filter(
    (c) => !needle || c.name.toLowerCase().includes(needle) || c.query.toLowerCase().includes(needle),
  );
  const cutoff = (c: Category) => (siglip ? c.siglip : c.clip);
  const byName = (a: Category, b: Category) => a.name.localeCompare(b.name);
  if (sort === 'name') shown.sort(byName);
  else if (sort === 'count') shown.sort((a, b) => b.count - a.count || byName(a, b));
  else if (sort === 'threshold') shown.sort((a, b) => cutoff(a) - cutoff(b) || byName(a, b));
  return shown;
}

/** The display order with the category at INDEX swapped with its neighbour STEP away; null at an end. */
export function moved(ids: string[], index: number, step: -1 | 1): string[] | null {
  const other = index + step;
  if (index < 0 || other < 0 || other >= ids.length) return null;
  const next = [...ids];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

const clampCutoff = (v: number) => Math.min(2, Math.max(0.001, v));

function Editor({ start, onClose }: { start: Category; onClose: () => void }) {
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
      {saved && (
        <section>
          <h3 className="info-heading">Example images</h3>
          {saved.examples.length === 0 ? (
            <p className="muted">No example images.</p>
          ) : (
            <ul className="example-list">
              {saved.examples.map((x) => (
                <li key={x.id}>
                  <span>{x.name}</span>
                  <button
                    type="button"
                    className="button quiet small"
                    disabled={busy}
                    onClick={() => void shell.change(() => api.removeExample(x.id), 'Example removed.')}
                  >
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div className="row">
            <button
              type="button"
              className="button secondary small"
              disabled={busy}
              onClick={() => void shell.change(() => api.addExample(saved.id), 'Example added.')}
            >
              <Plus size={16} aria-hidden="true" />
              Add example
            </button>
            <ConfirmButton
              className="button secondary small danger-text"
              disabled={busy}
              request={() => ({
                kind: 'delete-category',
                title: `Delete ${saved.name}?`,
                text: 'Its images return to Uncategorized. Your originals stay in place.',
                confirm: async () => {
                  if (await shell.change(() => api.deleteCategory(saved.id), 'Category deleted.')) onClose();
                },
              })}
            >
              <Trash2 size={16} aria-hidden="true" />
              Delete category
            </ConfirmButton>
          </div>
        </section>
      )}
    </form>
  );
}

export function RulesView() {
  const shell = useShell();
  const { api, busy, data } = shell;
  const [text, setText] = useState('');
  const [sort, setSort] = useState<RuleSort>('order');
  // With no category at all there is nothing to list: start with a new one.
  const [editing, setEditing] = useState<Category | null>(() => (data.categories.length === 0 ? newCategory() : null));
  // Opened on a category ("Edit rule", a search saved as a category): edit it once it is listed.
  const target = shell.state.category;
  const opened = useRef('');
  useEffect(() => {
    if (!target || opened.current === target) return;
    const category = data.categories.find((c) => c.id === target);
    if (!category) return;
    opened.current = target;
    setEditing(category);
  }, [target, data.categories]);
  const siglip = data.models?.active === 'siglip2';
  const shown = useMemo(() => sortRules(data.categories, text, sort, siglip), [data.categories, text, sort, siglip]);
  const order = data.categories.map((c) => c.id);

  const move = (id: string, step: -1 | 1) => {
    const next = moved(order, order.indexOf(id), step);
    if (next) void shell.change(() => api.reorderCategories(next), 'Category order saved.');
  };

  const importYaml = async () => {
    let added = 0;
    const ok = await shell.change(async () => {
      added = await api.importCategories(siglip);
    }, '');
    if (ok) shell.setStatus(`${formatCount(added, 'category')} imported.`);
  };

  return (
    <div className="rules">
      <div className="toolbar">
        <SearchField label="Filter categories" value={text} onChange={setText} />
        <Select label="Sort" ariaLabel="Sort rules" value={sort} options={sorts} onChange={setSort} />
        <button type="button" className="button secondary" disabled={busy} onClick={() => void importYaml()}>
          <Upload size={16} aria-hidden="true" />
          Import YAML
        </button>
        <button
          type="button"
          className="button secondary"
          onClick={() => void shell.act(() => api.exportCategories(siglip))}
        >
          <Download size={16} aria-hidden="true" />
          Export YAML
        </button>
        <button type="button" className="button primary" onClick={() => setEditing(newCategory())}>
          <Plus size={16} aria-hidden="true" />
          New category
        </button>
      </div>
      {editing && <Editor start={editing} onClose={() => setEditing(null)} />}
      {data.categories.length === 0 ? (
        <div className="empty-state small">
          <h2>No categories yet</h2>
          <p>Create a rule to begin organizing your library.</p>
        </div>
      ) : (
        <table className="rules-table">
          <thead>
            <tr>
              <th scope="col">Category</th>
              <th scope="col">Photos</th>
              <th scope="col">Rule</th>
              <th scope="col">
                <span className="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {shown.map((c) => {
              const at = order.indexOf(c.id);
              return (
                <tr key={c.id} className={editing?.id === c.id ? 'editing' : undefined}>
                  <td>
                    <button
                      type="button"
                      className="button quiet small"
                      onClick={() => shell.open('library', { category: c.id })}
                    >
                      {c.name}
                    </button>
                  </td>
                  <td className="count">{formatNumber(c.count)}</td>
                  <td className="rule-text">
                    {c.query} · {(siglip ? c.siglip : c.clip).toFixed(3)}
                  </td>
                  <td className="row-actions">
                    <button
                      type="button"
                      className="button secondary small"
                      aria-label={`Edit ${c.name}`}
                      onClick={() => setEditing(c)}
                    >
                      Edit
                    </button>
                    {sort === 'order' && (
                      <>
                        <button
                          type="button"
                          className="icon-button"
                          aria-label={`Move ${c.name} up`}
                          disabled={busy || at === 0}
                          onClick={() => move(c.id, -1)}
                        >
                          <ArrowUp size={16} aria-hidden="true" />
                        </button>
                        <button
                          type="button"
                          className="icon-button"
                          aria-label={`Move ${c.name} down`}
                          disabled={busy || at === order.length - 1}
                          onClick={() => move(c.id, 1)}
                        >
                          <ArrowDown size={16} aria-hidden="true" />
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <div className="rules-footer">
        <button type="button" className="button secondary" disabled={busy} onClick={() => void shell.work(api.reindex)}>
          <RefreshCw size={16} aria-hidden="true" />
          Reindex library
        </button>
        <ConfirmButton
          disabled={busy}
          request={() => ({
            kind: 'remove',
            title: 'Restore the 35 default categories?',
            text: 'Custom rules and their assignments are removed. Original photos are kept.',
            confirm: async () => {
              setEditing(null);
              await shell.change(() => api.resetCategories(), 'Default categories restored.');
            },
          })}
        >
          <RotateCcw size={16} aria-hidden="true" />
          Restore defaults
        </ConfirmButton>
      </div>
    </div>
  );
}

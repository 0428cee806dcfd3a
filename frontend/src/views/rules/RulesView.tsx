// Edit Rules: the category table in rule order or sorted, the editor with its live match
// preview, examples, import and export of definitions, and restoring the defaults.

import { ArrowDown, ArrowUp, Download, Plus, RefreshCw, RotateCcw, Upload } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';

import type { Category } from '../../api';
import { formatCount, formatNumber } from '../../format';
import { useShell } from '../../shell/context';
import { RuleEditor } from './RuleEditor';
import { moved, newCategory, sortRules, sorts, type RuleSort } from './rules';
import '../../styles/review.css';
import { ConfirmButton, SearchField, Select } from '../../components/controls';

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
      {editing && <RuleEditor start={editing} onClose={() => setEditing(null)} />}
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

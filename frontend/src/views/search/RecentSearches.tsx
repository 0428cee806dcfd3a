// The remembered searches: one is put back into the description field with a click.

import { Trash2 } from 'lucide-react';

import type { HistoryEntry } from '../../api';
import { useShell } from '../../shell/context';
import { IMAGE_SEARCH } from './search';

export function RecentSearches({
  history,
  setHistory,
  onPick,
}: {
  history: HistoryEntry[];
  setHistory: (f: (list: HistoryEntry[]) => HistoryEntry[]) => void;
  onPick: (text: string) => void;
}) {
  const shell = useShell();
  const { api, busy } = shell;
  return (
    <section className="recent-searches" aria-label="Recent searches">
      <div className="section-head">
        <h2>Recent searches</h2>
        {history.length > 0 && (
          <button
            type="button"
            className="button quiet small"
            disabled={busy}
            onClick={() =>
              void shell.act(async () => {
                await api.deleteHistory('');
                setHistory(() => []);
              })
            }
          >
            Clear history
          </button>
        )}
      </div>
      <ul className="history-list">
        {history.map((h) => (
          <li key={h.id}>
            {h.text === IMAGE_SEARCH ? (
              <span className="muted">{h.text}</span>
            ) : (
              <button type="button" className="button quiet small" onClick={() => onPick(h.text)}>
                {h.text}
              </button>
            )}
            <button
              type="button"
              className="icon-button"
              aria-label={`Remove ${h.text}`}
              disabled={busy}
              onClick={() =>
                void shell.act(async () => {
                  await api.deleteHistory(h.id);
                  setHistory((list) => list.filter((e) => e.id !== h.id));
                })
              }
            >
              <Trash2 size={14} aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

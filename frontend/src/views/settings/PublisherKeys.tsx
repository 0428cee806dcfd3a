// Settings' publisher keys: the Ed25519 public keys whose packs this library trusts besides the
// build's own key, added by pasting the key a publisher printed and removed after a confirmation.

import { KeyRound, Plus, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useState, type FormEvent } from 'react';

import { messageOf } from '../../errors';
import { useShell } from '../../shell/context';

const BUSY = 'Wait for the current work to finish';

/** KEY shortened for a list row: its start and end around an ellipsis. */
export function shortKey(key: string): string {
  return key.length > 20 ? `${key.slice(0, 10)}…${key.slice(-6)}` : key;
}

export function PublisherKeys() {
  const shell = useShell();
  const { api, busy } = shell;
  const [keys, setKeys] = useState<string[] | null>(null);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState('');
  const [adding, setAdding] = useState(false);

  const load = useCallback(async () => {
    try {
      setKeys(await api.packKeys());
    } catch (e) {
      setKeys(null);
      setError(messageOf(e));
    }
  }, [api]);

  useEffect(() => {
    void load();
  }, [load]);

  const add = async (e: FormEvent) => {
    e.preventDefault();
    if (!draft.trim()) return;
    setAdding(true);
    setError('');
    try {
      await api.addPackKey(draft);
    } catch (failure) {
      // The refusal belongs to the field, beside the text that caused it.
      setError(messageOf(failure));
      setAdding(false);
      return;
    }
    setDraft('');
    setAdding(false);
    // Whether the build can verify packs may have changed with the new key.
    await shell.change(load, 'Publisher key added.');
  };

  const remove = (key: string) =>
    shell.confirm({
      kind: 'remove',
      title: 'Remove this publisher key?',
      text: 'Installed packs stay. A pack signed only with this key stays in use until Ondalux restarts, then fails its check.',
      confirm: async () => {
        await shell.change(async () => {
          await api.removePackKey(key);
          await load();
        }, 'Publisher key removed.');
      },
    });

  const reason = busy ? BUSY : undefined;
  return (
    <div className="publisher-keys">
      <h3 className="panel-subtitle" id="settings-publisher-keys">
        Publisher keys
      </h3>
      <p className="help">
        Packs signed with one of these keys install and load like packs signed with this build’s own key. Add the public
        key a publisher printed with ondalux-pack keygen.
      </p>
      {keys !== null && (
        <ul className="rows" aria-labelledby="settings-publisher-keys">
          {keys.length === 0 && <li className="muted">No publisher keys added.</li>}
          {keys.map((key) => (
            <li key={key} className="model-row">
              <span className="model-name">
                <KeyRound size={16} aria-hidden="true" />
                <span className="mono" title={key}>
                  {shortKey(key)}
                </span>
              </span>
              <button
                type="button"
                className="button secondary small danger-text"
                aria-label={`Remove publisher key ${shortKey(key)}`}
                disabled={busy}
                title={reason}
                onClick={() => remove(key)}
              >
                <Trash2 size={16} aria-hidden="true" />
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <form className="publisher-key-form" onSubmit={(e) => void add(e)}>
        <label className="field grow">
          <span>Public key (base64)</span>
          <input
            type="text"
            className="mono"
            spellCheck={false}
            autoComplete="off"
            value={draft}
            aria-invalid={error !== ''}
            aria-describedby={error ? 'publisher-key-error' : undefined}
            onChange={(e) => {
              setDraft(e.target.value);
              setError('');
            }}
          />
        </label>
        <button
          type="submit"
          className="button secondary small"
          disabled={busy || adding || !draft.trim()}
          title={reason}
        >
          <Plus size={16} aria-hidden="true" />
          Add key
        </button>
      </form>
      {error && (
        <p id="publisher-key-error" className="field-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

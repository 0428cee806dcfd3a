// The recognition settings: each provider's threshold (and whether it is installed), the
// number of scene labels, tagging during import.

import type { TagOptions, TagSource, TagSupport } from '../../api';
import { useShell } from '../../shell/context';

const providers: [TagSource, string][] = [
  ['classification', 'Scene & object labels'],
  ['animal', 'Cats and dogs'],
  ['face', 'Face rectangles'],
  ['text', 'OCR'],
];

export function RecognitionSettings({
  options,
  support,
  onOptions,
}: {
  options: TagOptions;
  support: TagSupport | null;
  onOptions: (change: (o: TagOptions) => TagOptions) => void;
}) {
  const shell = useShell();
  const { api, busy } = shell;
  const field = (key: keyof TagOptions, value: number | boolean) => onOptions((o) => ({ ...o, [key]: value }));
  return (
    <section className="panel" aria-labelledby="tags-settings">
      <h2 id="tags-settings" className="panel-title">
        Recognition settings
      </h2>
      <div className="form-grid">
        {providers.map(([key, label]) => (
          <label className="field" key={key}>
            <span>
              {label}{' '}
              <span className={support?.[key] ? 'badge success' : 'badge muted'}>
                {support?.[key] ? 'Available' : 'Provider missing'}
              </span>
            </span>
            <input
              type="number"
              min={0}
              max={1}
              step={0.01}
              aria-label={label}
              value={options[key]}
              onChange={(e) => field(key, Number(e.target.value))}
            />
          </label>
        ))}
        <label className="field">
          <span>Maximum scene labels</span>
          <input
            type="number"
            min={1}
            max={30}
            step={1}
            aria-label="Maximum scene labels"
            value={options.maxLabels}
            onChange={(e) => field('maxLabels', Math.round(Number(e.target.value)))}
          />
        </label>
        <label className="check">
          <input type="checkbox" checked={options.auto} onChange={(e) => field('auto', e.target.checked)} />
          Tag during import
        </label>
      </div>
      <button
        type="button"
        className="button secondary"
        disabled={busy}
        onClick={() =>
          shell.act(async () => {
            await api.saveTagOptions(options);
            shell.setStatus('Tag settings saved.');
          })
        }
      >
        Save settings
      </button>
    </section>
  );
}

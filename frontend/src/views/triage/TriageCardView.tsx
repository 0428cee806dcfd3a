// One photo to review: its state, the suggested categories and any other category to assign.

import type { Category, TriageCard } from '../../api';
import { PhotoThumb } from '../../components/PhotoThumb';
import { cardStateLabel } from './triage';

export function TriageCardView({
  card,
  busy,
  indexed,
  categories,
  other,
  onOther,
  onAssign,
  onOpen,
}: {
  card: TriageCard;
  busy: boolean;
  /** The active model has vectors: the cards can have suggestions. */
  indexed: boolean;
  categories: readonly Category[];
  /** The category chosen in the card's list ('' for none yet). */
  other: string;
  onOther: (categoryId: string) => void;
  onAssign: (categoryId: string) => void;
  onOpen: (opener: HTMLElement) => void;
}) {
  return (
    <article
      key={card.photo.id}
      className="triage-card"
      tabIndex={0}
      role="listitem"
      aria-label={card.photo.name}
      data-photo={card.photo.id}
    >
      <button
        type="button"
        className="thumb-button"
        aria-label={`Open ${card.photo.name}`}
        onClick={(e) => onOpen(e.currentTarget)}
      >
        <PhotoThumb photo={card.photo} />
      </button>
      <div className="triage-name" title={card.photo.name}>
        {card.photo.name}
      </div>
      <div className="triage-state">{cardStateLabel(card)}</div>
      {card.problem && <div className="triage-problem">{card.problem}</div>}
      {card.suggestions && card.suggestions.length > 0 ? (
        <div className="suggestions" aria-label="Suggestions">
          {card.suggestions.map((s) => (
            <button
              key={s.id}
              type="button"
              className={s.eligible ? 'suggestion eligible' : 'suggestion'}
              title={`Distance ${s.distance.toFixed(3)} · cutoff ${s.cutoff.toFixed(3)}`}
              disabled={busy}
              onClick={() => onAssign(s.id)}
            >
              {s.name}
            </button>
          ))}
        </div>
      ) : busy ? (
        <p className="muted small">Suggestions refresh when the current job finishes.</p>
      ) : (
        !indexed && <p className="muted small">You can assign photos now. Index the library to see suggestions.</p>
      )}
      <div className="row">
        <select aria-label={`Category for ${card.photo.name}`} value={other} onChange={(e) => onOther(e.target.value)}>
          <option value="">{card.suggestions?.length ? 'Other category…' : 'Assign category…'}</option>
          {categories.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="button secondary small"
          disabled={busy || !other}
          onClick={() => onAssign(other)}
        >
          Assign
        </button>
      </div>
    </article>
  );
}

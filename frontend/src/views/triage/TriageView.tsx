// Uncategorized: photos without a category in their queues, with the nearest categories as
// suggestions, assignment by hand and the undo of the last one.

import { Undo2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

import type { TriageCard } from '../../api';
import { Pager } from '../../components/Pager';
import { formatCount } from '../../format';
import { useShell } from '../../shell/context';
import '../../styles/review.css';
import { inTextField, TRIAGE_PAGE, type Assigned, type Request } from './triage';
import { TriageCardView } from './TriageCardView';
import { TriageEmpty } from './TriageEmpty';
import { TriageToolbar } from './TriageToolbar';
import { useTriagePage } from './useTriagePage';

export function TriageView() {
  const shell = useShell();
  const { api, busy, data } = shell;
  // "run-triage": the photos one categorization run could not match.
  const runId = shell.state.view === 'run-triage' ? (shell.state.run?.id ?? '') : '';
  const [request, setRequest] = useState<Request>({ queue: '', sort: 'best', name: '', offset: 0, focus: '' });
  const [assigned, setAssigned] = useState<Assigned | null>(null);
  const [other, setOther] = useState<Record<string, string>>({});
  const grid = useRef<HTMLDivElement>(null);
  const focusIndex = useRef<number | null>(null);

  const { page, error } = useTriagePage(request, runId);

  // After a reload, the focus goes to the card asked for (by index or by id).
  useEffect(() => {
    if (!page || !grid.current) return;
    const cards = grid.current.querySelectorAll<HTMLElement>('.triage-card');
    let target: HTMLElement | undefined;
    if (request.focus) target = Array.from(cards).find((c) => c.dataset.photo === request.focus);
    else if (focusIndex.current !== null) target = cards[Math.min(focusIndex.current, cards.length - 1)];
    focusIndex.current = null;
    target?.focus();
  }, [page, request.focus]);

  const change = (c: Partial<Request>) => setRequest((r) => ({ ...r, offset: 0, focus: '', ...c }));

  const assign = async (card: TriageCard, index: number, categoryId: string) => {
    const category = data.categories.find((c) => c.id === categoryId);
    const ok = await shell.act(() => api.assignUncategorized(card.photo.id, categoryId));
    if (!ok) return;
    setAssigned({
      photoId: card.photo.id,
      photoName: card.photo.name,
      categoryName: category?.name ?? '',
      queue: request.queue,
    });
    focusIndex.current = index;
    setRequest((r) => ({ ...r, focus: '' }));
  };

  const undo = useCallback(async () => {
    if (!assigned) return;
    const ok = await shell.act(() => api.undoTriageAssignment(assigned.photoId));
    if (!ok) return;
    setAssigned(null);
    setRequest((r) => ({ ...r, queue: assigned.queue, focus: assigned.photoId }));
  }, [api, assigned, shell]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 'z' || e.shiftKey) return;
      if (inTextField(e.target) || document.querySelector('[role="dialog"]')) return;
      e.preventDefault();
      void undo();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [undo]);

  // Arrow keys move between cards; up and down by one row of the grid.
  const onGridKey = (e: React.KeyboardEvent) => {
    if (!grid.current || inTextField(e.target)) return;
    const cards = Array.from(grid.current.querySelectorAll<HTMLElement>('.triage-card'));
    const at = cards.findIndex((c) => c === document.activeElement);
    if (at < 0) return;
    // Enter on the card itself does what a click on its photo does: open it.
    if (e.key === 'Enter' && page) {
      e.preventDefault();
      openCard(at, cards[at]);
      return;
    }
    const top = cards[0].offsetTop;
    const columns = Math.max(1, cards.filter((c) => c.offsetTop === top).length);
    const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns }[e.key];
    if (step === undefined) return;
    e.preventDefault();
    cards[Math.min(Math.max(0, at + step), cards.length - 1)]?.focus();
  };

  const openCard = (index: number, opener: HTMLElement) => {
    if (!page) return;
    shell.openViewer(
      { photos: page.cards.map((c) => c.photo), offset: 0, total: page.cards.length, limit: page.cards.length },
      index,
      opener,
    );
  };

  const counts = page?.counts ?? {};
  const filtered = request.queue !== '' || request.name !== '';
  const indexed = !!data.models?.active && (data.models?.indexed ?? 0) > 0;

  return (
    <div className="triage">
      <TriageToolbar request={request} inRun={!!runId} counts={counts} change={change} />
      {assigned && (
        <div className="triage-notice" role="status">
          <span>
            {assigned.photoName} assigned to {assigned.categoryName || 'Uncategorized'}.
          </span>
          <button type="button" className="button secondary small" disabled={busy} onClick={() => void undo()}>
            <Undo2 size={16} aria-hidden="true" />
            Undo assignment
          </button>
        </div>
      )}
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      {page && page.cards.length === 0 ? (
        <TriageEmpty filtered={filtered} inRun={!!runId} onClearFilters={() => change({ queue: '', name: '' })} />
      ) : (
        <>
          <div className="grid-summary muted" aria-live="polite">
            {page ? `${formatCount(page.total, 'photo')} to review` : 'Loading…'}
          </div>
          <div className="triage-grid" ref={grid} onKeyDown={onGridKey} role="list" aria-label="Photos to review">
            {page?.cards.map((card, index) => (
              <TriageCardView
                key={card.photo.id}
                card={card}
                busy={busy}
                indexed={indexed}
                categories={data.categories}
                other={other[card.photo.id] ?? ''}
                onOther={(id) => setOther((o) => ({ ...o, [card.photo.id]: id }))}
                onAssign={(id) => void assign(card, index, id)}
                onOpen={(opener) => openCard(index, opener)}
              />
            ))}
          </div>
          {page && (
            <Pager
              offset={page.offset}
              total={page.total}
              limit={TRIAGE_PAGE}
              onMove={(offset) => setRequest((r) => ({ ...r, focus: '', offset }))}
            />
          )}
        </>
      )}
    </div>
  );
}

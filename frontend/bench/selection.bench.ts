// The grid's selection at 10,000 tiles: the pages shown recorded (167 pages of 60), a Shift+click
// range over all of them, one toggle with 10,000 selected, Ctrl+A with one photo taken out, and
// what one page of tiles asks while drawing (60 lookups) with 10,000 selected.
//
//   cd frontend && npx vitest bench --run bench/selection.bench.ts
import { bench, describe } from 'vitest';

import {
  countOf,
  emptySelection,
  isSelected,
  selectionReducer,
  type SelectionAction,
  type SelectionState,
} from '../src/components/selection/selection';

const COUNT = 10_000;
const PAGE = 60;
const id = (i: number) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
const pages: SelectionAction[] = [];
for (let offset = 0; offset < COUNT; offset += PAGE)
  pages.push({
    type: 'page',
    offset,
    ids: Array.from({ length: Math.min(PAGE, COUNT - offset) }, (_, i) => id(offset + i)),
    total: COUNT,
  });

const seen = pages.reduce(selectionReducer, emptySelection);
const start = selectionReducer(seen, { type: 'click', index: 0, toggle: false, range: false });
const ranged: SelectionState = selectionReducer(start, { type: 'click', index: COUNT - 1, toggle: false, range: true });
if (countOf(ranged) !== COUNT) throw new Error('the range did not select every tile');

describe(`selection of ${COUNT.toLocaleString('en')} tiles`, () => {
  bench('every page shown recorded', () => {
    pages.reduce(selectionReducer, emptySelection);
  });
  bench('Shift+click range over every page', () => {
    selectionReducer(start, { type: 'click', index: COUNT - 1, toggle: false, range: true });
  });
  bench('one toggle with all selected', () => {
    selectionReducer(ranged, { type: 'toggle', index: 5000 });
  });
  bench('Ctrl+A, then one photo taken out', () => {
    const all = selectionReducer(seen, { type: 'all' });
    selectionReducer(all, { type: 'toggle', index: 5000 });
  });
  bench('one page of tiles drawn (60 lookups)', () => {
    let n = 0;
    for (let i = 5000; i < 5000 + PAGE; i++) if (isSelected(ranged, id(i))) n++;
    if (n !== PAGE) throw new Error('lookup');
  });
});

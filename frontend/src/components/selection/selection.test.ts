import { describe, expect, test } from 'vitest';

import {
  countOf,
  emptySelection,
  firstUnseen,
  isSelected,
  selectionReducer,
  type SelectionAction,
  type SelectionState,
} from './selection';

// A list of 130 photos "p0" … "p129" in pages of 60.
const TOTAL = 130;
const page = (offset: number): SelectionAction => ({
  type: 'page',
  offset,
  ids: Array.from({ length: Math.min(60, TOTAL - offset) }, (_, i) => `p${offset + i}`),
  total: TOTAL,
});
const click = (index: number, mods: { toggle?: boolean; range?: boolean } = {}): SelectionAction => ({
  type: 'click',
  index,
  toggle: !!mods.toggle,
  range: !!mods.range,
});

function run(actions: SelectionAction[]): SelectionState {
  return actions.reduce(selectionReducer, emptySelection);
}

/** The selected ids among the first TOTAL positions, in list order. */
function selected(s: SelectionState): string[] {
  return Array.from({ length: TOTAL }, (_, i) => `p${i}`).filter((id) => isSelected(s, id));
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `p${from + i}`);

describe('the selection reducer', () => {
  test.each<[string, SelectionAction[], string[], number]>([
    ['a plain click without a selection only marks where a range starts', [page(0), click(3)], [], 0],
    ['Ctrl+click selects one photo', [page(0), click(3, { toggle: true })], ['p3'], 1],
    ['Ctrl+click again takes it out', [page(0), click(3, { toggle: true }), click(3, { toggle: true })], [], 0],
    [
      'once a selection exists a plain click toggles',
      [page(0), click(3, { toggle: true }), click(5), click(3)],
      ['p5'],
      1,
    ],
    [
      'Shift+click after a plain click selects the range between',
      [page(0), click(2), click(5, { range: true })],
      range(2, 5),
      4,
    ],
    ['a range upwards is the same range', [page(0), click(5), click(2, { range: true })], range(2, 5), 4],
    ['Shift+click without a start selects that photo alone', [page(0), click(7, { range: true })], ['p7'], 1],
    [
      'Shift+click runs across a page boundary',
      [page(0), click(55, { toggle: true }), page(60), click(64, { range: true })],
      range(55, 64),
      10,
    ],
    [
      'the start stays: a second Shift+click widens the range',
      [page(0), click(10), click(12, { range: true }), click(15, { range: true })],
      range(10, 15),
      6,
    ],
    ['Ctrl+A selects the whole list, pages not shown included', [page(0), { type: 'all' }], range(0, 129), 130],
    [
      'after Ctrl+A a click takes one photo out',
      [page(0), { type: 'all' }, page(60), click(61)],
      [...range(0, 60), ...range(62, 129)],
      129,
    ],
    ['Space (toggle) selects the focused photo', [page(0), { type: 'toggle', index: 4 }], ['p4'], 1],
    ['Space again takes it out', [page(0), { type: 'toggle', index: 4 }, { type: 'toggle', index: 4 }], [], 0],
    ['Escape (clear) empties it', [page(0), click(1, { toggle: true }), { type: 'all' }, { type: 'clear' }], [], 0],
    ['a new list starts empty', [page(0), click(1, { toggle: true }), { type: 'reset' }, page(0)], [], 0],
    ['a photo never shown cannot be toggled', [page(0), { type: 'toggle', index: 100 }], [], 0],
  ])('%s', (_why, actions, want, count) => {
    const s = run(actions);
    expect(selected(s)).toEqual(want);
    expect(countOf(s)).toBe(count);
  });

  test('taking every photo out of a whole-list selection ends it', () => {
    const small: SelectionAction = { type: 'page', offset: 0, ids: ['a', 'b'], total: 2 };
    const s = run([small, { type: 'all' }, click(0), click(1)]);
    expect(s.all).toBe(false);
    expect(countOf(s)).toBe(0);
    // A plain click now only marks the start again.
    expect(countOf(selectionReducer(s, click(0)))).toBe(0);
  });

  test('a range over a page never shown knows which position to read first', () => {
    const s = run([page(0), click(10), page(120)]);
    expect(firstUnseen(s, 10, 125)).toBe(60);
    expect(firstUnseen(s, 125, 10)).toBe(60);
    expect(firstUnseen(selectionReducer(s, page(60)), 10, 125)).toBe(-1);
  });
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';

import type { Photo, Timeline } from '../../api';
import { PhotoGrid } from '../PhotoGrid';
import { DateHeading } from './DateHeading';
import { UNDATED_LABEL, monthHeadings } from './timeline';
import { YearScrubber } from './YearScrubber';
import { testPhoto } from '../../testing/fixtures';

afterEach(cleanup);

const timeline: Timeline = {
  years: [
    { year: '2023', count: 30, offset: 0 },
    { year: '2021', count: 25, offset: 30 },
  ],
  undated: 6,
  undatedOffset: 55,
};

const photo = (name: string, captured?: string): Photo =>
  testPhoto(0, { id: name, name, metadata: captured ? { captured } : {} });

describe('the year scrubber', () => {
  test.each([
    [0, '2023'],
    [29, '2023'],
    [30, '2021'],
    [60, UNDATED_LABEL],
  ])('at offset %i it marks %s and jumps to each entry’s first photo', (current, marked) => {
    const onJump = vi.fn();
    render(<YearScrubber timeline={timeline} current={current} onJump={onJump} />);
    const nav = screen.getByRole('navigation', { name: 'Jump to year' });
    const entries = within(nav).getAllByRole('button');
    expect(entries.map((b) => b.textContent)).toEqual(['2023', '2021', UNDATED_LABEL]);
    expect(entries.filter((b) => b.getAttribute('aria-current') === 'true').map((b) => b.textContent)).toEqual([
      marked,
    ]);
    entries.forEach((b) => fireEvent.click(b));
    expect(onJump.mock.calls).toEqual([[0], [30], [55]]);
  });

  test('a library without dates offers only its undated photos, an empty one nothing', () => {
    const { rerender } = render(
      <YearScrubber timeline={{ years: [], undated: 3, undatedOffset: 0 }} current={0} onJump={() => {}} />,
    );
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual([UNDATED_LABEL]);
    rerender(<YearScrubber timeline={{ years: [], undated: 0, undatedOffset: 0 }} current={0} onJump={() => {}} />);
    expect(screen.queryByRole('navigation')).toBeNull();
  });
});

test('the grid puts each heading before its photo and keeps the tiles in order', () => {
  const photos = [photo('a', '2021-07-04T18:30:05'), photo('b', '2021-07-01T00:00:00'), photo('c')];
  const headings = monthHeadings(photos, 'en-US');
  render(
    <PhotoGrid
      photos={photos}
      gallery={{ thumb: 120, captions: true, distance: false }}
      label="Photos"
      onOpen={() => {}}
      heading={(i) => {
        const label = headings.get(i);
        return label ? <DateHeading label={label} offset={60 + i} /> : null;
      }}
    />,
  );
  const rows = within(screen.getByRole('list', { name: 'Photos' }))
    .getAllByRole('listitem')
    .map((li) => li.querySelector('h3')?.textContent ?? li.querySelector('.caption')?.textContent);
  expect(rows).toEqual(['July 2021', 'a', 'b', UNDATED_LABEL, 'c']);
  expect(document.querySelector(`[data-list-offset="62"]`)?.textContent).toBe(UNDATED_LABEL);
});

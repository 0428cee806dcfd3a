// The capture years of the grid's filter while it is sorted by date: asked again whenever the
// filter or the number of photos changes, and only the newest answer counts.

import { useEffect, useState } from 'react';

import type { Api, Filter, Timeline } from '../../api';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { isDateSort } from './timeline';

export function useTimeline(api: Api, filter: Filter, total: number | undefined): Timeline | null {
  const [timeline, setTimeline] = useState<Timeline | null>(null);
  const latest = useLatestRequest();
  const dated = isDateSort(filter.sort);
  // Everything of the filter but the page decides the years.
  const key = JSON.stringify({ ...filter, offset: 0, limit: 0 });
  useEffect(() => {
    if (!dated || total === undefined) {
      latest.cancel();
      setTimeline(null);
      return;
    }
    const current = latest.begin();
    api.timeline(JSON.parse(key) as Filter).then(
      (t) => current() && setTimeline(t),
      // The grid shows the page's own failure; the scrubber just stays away.
      () => current() && setTimeline(null),
    );
  }, [api, latest, key, dated, total]);
  return dated ? timeline : null;
}

// Whether the photo at OFFSET is on the page SHOWN.
function onPage(offset: number | null, shown: { offset: number; photos: unknown[] } | null): offset is number {
  return offset !== null && !!shown && offset >= shown.offset && offset < shown.offset + shown.photos.length;
}

/**
 * A jump to the photo at an offset of the list: moves to its page through MOVE when another
 * page is shown, then scrolls to the heading before it once that page is on screen. AT is the
 * offset the scrubber marks: where the last jump landed while the page it landed on is shown, else
 * the page's first photo.
 */
export function useYearJump(
  page: { offset: number; photos: unknown[] } | null,
  pageSize: number,
  move: (offset: number) => void,
): { jump: (offset: number) => void; at: number } {
  type Shown = typeof page;
  const [target, setTarget] = useState<number | null>(null);
  const [landed, setLanded] = useState<{ offset: number; on: Shown } | null>(null);
  useEffect(() => {
    if (!onPage(target, page)) return;
    const heading = document.querySelector<HTMLElement>(`[data-list-offset="${target}"]`);
    heading?.scrollIntoView({ block: 'start' });
    heading?.nextElementSibling?.querySelector<HTMLElement>('.tile-body')?.focus({ preventScroll: true });
    setLanded({ offset: target, on: page });
    setTarget(null);
  }, [page, target]);
  const jump = (offset: number) => {
    setTarget(offset);
    const start = Math.floor(offset / pageSize) * pageSize;
    if (!page || start !== page.offset) move(start);
  };
  return { jump, at: landed && landed.on === page ? landed.offset : (page?.offset ?? 0) };
}

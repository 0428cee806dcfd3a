// The facts (size, date, folder) of the photos on screen, asked two at a time through the
// comparison and kept for the whole scan.

import { useEffect, useState } from 'react';

import type { Api, ComparePhoto, DuplicateGroup } from '../../api';
import { detailPairs } from './duplicates';

export function useGroupDetails(api: Api, shown: readonly DuplicateGroup[]): Record<string, ComparePhoto> {
  const [details, setDetails] = useState<Record<string, ComparePhoto>>({});
  // The facts of the photos on screen, two at a time through the comparison; asked again when
  // the set of photos on screen without facts changes.
  const wanted = shown.flatMap((g) => g.photos).filter((id) => !details[id]);
  const pending = shown.filter((g) => g.photos.some((id) => !details[id])).map((g) => g.photos);
  const wantedKey = JSON.stringify([wanted, pending]);
  useEffect(() => {
    const [ids, groups]: [string[], string[][]] = JSON.parse(wantedKey);
    if (ids.length === 0) return;
    let current = true;
    void Promise.all(
      groups
        .flatMap((photos) => detailPairs(photos))
        .map(([a, b]) => api.comparePhotos(a, b).catch(() => [] as ComparePhoto[])),
    ).then((answers) => {
      if (!current) return;
      const found: Record<string, ComparePhoto> = {};
      for (const pair of answers) for (const c of pair) found[c.photo.id] = c;
      setDetails((d) => ({ ...d, ...found }));
    });
    return () => {
      current = false;
    };
  }, [wantedKey, api]);

  return details;
}

import { describe, expect, test } from 'vitest';

import type { Photo } from '../../api';
import { detailRows } from './details';

function photo(fields: Partial<Photo>): Photo {
  return {
    id: 'p',
    name: 'a.jpg',
    size: 1,
    status: 'ready',
    present: true,
    category: '',
    categoryName: '',
    manual: false,
    metadata: {},
    processed: 1,
    ...fields,
  };
}

describe('viewer details', () => {
  test.each([
    [
      'no metadata',
      photo({}),
      [
        ['Dimensions', '— × —'],
        ['Category', 'Uncategorized'],
      ],
    ],
    [
      'manual category with a distance',
      photo({
        category: 'c',
        categoryName: 'Cats',
        manual: true,
        distance: 0.91234,
        metadata: { width: 640, height: 0 },
      }),
      [
        ['Dimensions', '640 × —'],
        ['Category', 'Cats · manual'],
        ['Distance', '0.912'],
      ],
    ],
    [
      'other fields labelled, numbers to seven digits, hidden and empty ones left out',
      photo({
        metadata: {
          width: 4000,
          height: 3000,
          orientation: 6,
          exposureTime: 1 / 3,
          cameraModel: 'X100',
          lens: '',
          focalLength: 23,
        },
      }),
      [
        ['Dimensions', '4000 × 3000'],
        ['Category', 'Uncategorized'],
        ['Exposure time', '0.3333333'],
        ['Camera model', 'X100'],
        ['Focal length', '23'],
      ],
    ],
  ])('%s', (_name, p, rows) => expect(detailRows(p)).toEqual(rows));
});

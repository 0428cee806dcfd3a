import { describe, expect, test } from 'vitest';

import type { PhotoDetail } from '../../api';
import { cameraName, detailRows, filePath, positionOf } from './details';
import { testPhoto } from '../../testing/fixtures';

const photo = (fields: Partial<PhotoDetail>): PhotoDetail => ({
  ...testPhoto(0, { id: 'p', name: 'a.jpg', size: 3 * 1024 * 1024 }),
  ...fields,
});

describe('viewer details', () => {
  test.each([
    [
      'no metadata',
      photo({}),
      [
        ['Dimensions', '— × —'],
        ['Size', '3.0 MiB'],
        ['Category', 'Uncategorized'],
        ['Captured', 'Not in the photo’s metadata'],
      ],
    ],
    [
      'manual category with a distance, in a folder',
      photo({
        category: 'c',
        categoryName: 'Cats',
        manual: true,
        distance: 0.91234,
        folder: '/home/ana/Pictures',
        metadata: { width: 640, height: 0 },
      }),
      [
        ['Dimensions', '640 × —'],
        ['Size', '3.0 MiB'],
        ['File', '/home/ana/Pictures/a.jpg'],
        ['Category', 'Cats · manual'],
        ['Distance', '0.912'],
        ['Captured', 'Not in the photo’s metadata'],
      ],
    ],
    [
      'camera metadata in words, other fields labelled, numbers to seven digits',
      photo({
        folder: '/',
        metadata: {
          width: 4000,
          height: 3000,
          orientation: 6,
          make: 'Canon',
          camera: 'Canon EOS R5',
          lens: 'RF 70-200mm F2.8',
          captured: '2021-07-04T18:30:05',
          offset: '+02:00',
          exposure: 1 / 160,
          aperture: 7.1,
          focalLength: 135,
          focalLength35: 135,
          iso: 100,
          flash: false,
          whiteBalance: 1,
          latitude: -33.8568,
          longitude: 151.2153,
          altitude: -12.4,
          exposureBias: 1 / 3,
          software: 'Firmware 1.8',
        },
      }),
      [
        ['Dimensions', '4000 × 3000'],
        ['Size', '3.0 MiB'],
        ['File', '/a.jpg'],
        ['Category', 'Uncategorized'],
        [
          'Captured',
          `${new Date(Date.UTC(2021, 6, 4, 18, 30, 5)).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium', timeZone: 'UTC' })} (UTC+02:00)`,
        ],
        ['Camera', 'Canon EOS R5'],
        ['Lens', 'RF 70-200mm F2.8'],
        ['Settings', '1/160 s · f/7.1 · 135 mm · ISO 100'],
        ['35 mm equivalent', '135 mm'],
        ['Flash', 'Did not fire'],
        ['White balance', 'Manual'],
        ['Position', '33.85680° S, 151.21530° E'],
        ['Altitude', '-12 m'],
        ['Exposure bias', '0.3333333'],
        ['Software', 'Firmware 1.8'],
      ],
    ],
    [
      'fields of an unexpected type keep their keys; an invalid position is not one',
      photo({ metadata: { flash: 'yes', latitude: 95, longitude: 10, iso: 0 } }),
      [
        ['Dimensions', '— × —'],
        ['Size', '3.0 MiB'],
        ['Category', 'Uncategorized'],
        ['Captured', 'Not in the photo’s metadata'],
        ['Flash', 'yes'],
        ['Latitude', '95'],
        ['Longitude', '10'],
        ['Iso', '0'],
      ],
    ],
  ])('%s', (_name, p, rows) => expect(detailRows(p)).toEqual(rows));

  test.each([
    ['Canon', 'Canon EOS R5', 'Canon EOS R5'],
    ['NIKON CORPORATION', 'NIKON D750', 'NIKON D750'],
    ['FUJIFILM', 'X-T4', 'FUJIFILM X-T4'],
    ['', 'Pixel 8', 'Pixel 8'],
    ['Apple', undefined, 'Apple'],
    [undefined, undefined, ''],
  ])('camera of maker %s and model %s', (make, model, name) => expect(cameraName(make, model)).toBe(name));

  test('file path and position', () => {
    expect(filePath(photo({}))).toBe('');
    expect(filePath(photo({ folder: '/srv/photos' }))).toBe('/srv/photos/a.jpg');
    expect(positionOf(photo({ metadata: { latitude: 38.7, longitude: -9.1 } }))).toEqual({ lat: 38.7, lon: -9.1 });
    expect(positionOf(photo({ metadata: { latitude: 38.7 } }))).toBeNull();
    expect(positionOf(photo({ metadata: { latitude: 10, longitude: 181 } }))).toBeNull();
  });
});

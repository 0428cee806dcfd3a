import { describe, expect, test } from 'vitest';

import type { Job } from './api';
import {
  cameraSettings,
  formatAperture,
  formatCaptured,
  formatCount,
  formatExposure,
  formatFlash,
  formatFocalLength,
  formatPosition,
  formatSize,
  formatValue,
  formatWhiteBalance,
  jobNotice,
  jobProgress,
  labelOf,
  pageRange,
} from './format';

function job(fields: Partial<Job>): Job {
  return {
    id: 'j',
    kind: 'import',
    state: 'completed',
    total: 0,
    processed: 0,
    failed: 0,
    detail: '',
    started: 0,
    ...fields,
  };
}

describe('job notice', () => {
  test.each([
    [job({ processed: 12, failed: 0 }), 'Import completed (12 processed, 0 issues).'],
    [job({ state: 'partial', processed: 3, failed: 1 }), 'Import completed with issues (3 processed, 1 issue).'],
    [
      job({ kind: 'index', state: 'failed', processed: 0, failed: 2, detail: 'no model' }),
      'Indexing failed (0 processed, 2 issues). no model',
    ],
    [job({ kind: 'export', state: 'cancelled', processed: 5 }), 'Copy export cancelled (5 processed, 0 issues).'],
    [job({ kind: 'categorize', state: 'interrupted' }), 'Categorization interrupted (0 processed, 0 issues).'],
    [job({ kind: 'tags' }), 'Tagging completed (0 processed, 0 issues).'],
    [
      job({ kind: 'model-download', state: 'completed', processed: 900, detail: 'CLIP ready' }),
      'Model download completed. CLIP ready',
    ],
    [job({ kind: 'relink', state: 'odd-state', processed: 1 }), 'relink odd-state (1 processed, 0 issues).'],
    [
      job({ kind: 'model', state: 'completed', detail: 'Model ready: CLIP ViT-B/32' }),
      'Model completed. Model ready: CLIP ViT-B/32',
    ],
    [job({ kind: 'model', state: 'failed', detail: 'pack is damaged' }), 'Model failed. pack is damaged'],
    [
      job({ kind: 'import', state: 'partial', processed: 12345, failed: 1000 }),
      'Import completed with issues (12,345 processed, 1,000 issues).',
    ],
  ])('%#: %s', (j, text) => {
    expect(jobNotice(j)).toBe(text);
  });
});

describe('job bar text', () => {
  test.each([
    [job({ state: 'running', detail: '', total: 0 }), 'Preparing…'],
    [job({ state: 'running', detail: 'Reading photos', total: 0, processed: 4 }), 'Reading photos'],
    [job({ state: 'running', detail: 'Reading photos', total: 70, processed: 4 }), 'Reading photos · 4 / 70'],
    [
      job({ state: 'running', detail: 'Indexing photos', total: 12345, processed: 1000 }),
      'Indexing photos · 1,000 / 12,345',
    ],
  ])('%#', (j, text) => expect(jobProgress(j)).toBe(text));
});

describe('formatters', () => {
  test.each([
    [1, 'photo', '1 photo'],
    [0, 'photo', '0 photos'],
    [12345, 'photo', '12,345 photos'],
  ])('count %d %s', (n, noun, text) => expect(formatCount(n, noun, 'en-US')).toBe(text));

  // Each noun ending takes its own English plural, and every count the locale's grouping.
  test.each([
    [0, 'match', 'en-US', '0 matches'],
    [1, 'match', 'en-US', '1 match'],
    [2, 'match', 'en-US', '2 matches'],
    [1000, 'match', 'en-US', '1,000 matches'],
    [1234567, 'match', 'en-US', '1,234,567 matches'],
    [0, 'category', 'en-US', '0 categories'],
    [1, 'category', 'en-US', '1 category'],
    [2, 'copy', 'en-US', '2 copies'],
    [1000, 'day', 'en-US', '1,000 days'],
    [1234567, 'box', 'en-US', '1,234,567 boxes'],
    [2, 'brush', 'en-US', '2 brushes'],
    [2, 'duplicate group', 'en-US', '2 duplicate groups'],
    [1234567, 'photo', 'de-DE', '1.234.567 photos'],
    [1000, 'photo', 'fr-FR', '1\u202f000 photos'],
    [1, 'photo', 'de-DE', '1 photo'],
  ])('count %d %s in %s', (n, noun, locale, text) => expect(formatCount(n, noun, locale)).toBe(text));

  test('an irregular plural is given', () => expect(formatCount(3, 'person', 'en-US', 'people')).toBe('3 people'));

  test.each([
    ['exposureTime', 'Exposure time'],
    ['fNumber', 'F number'],
    ['camera', 'Camera'],
    ['gpsLatitude', 'Gps latitude'],
    ['isoSpeedRatings', 'Iso speed ratings'],
  ])('key %s reads %s', (key, label) => expect(labelOf(key)).toBe(label));

  test.each([
    [1 / 3, '0.3333333'],
    [123456789, '123456800'],
    [2.8, '2.8'],
    [100, '100'],
    ['Canon EOS', 'Canon EOS'],
    [true, 'Yes'],
  ])('value %s reads %s', (value, text) => expect(formatValue(value)).toBe(text));
});

describe('pager bounds', () => {
  test.each([
    [0, 0, { first: 0, last: 0, previous: false, next: false }],
    [0, 61, { first: 1, last: 60, previous: false, next: true }],
    [60, 61, { first: 61, last: 61, previous: true, next: false }],
    [60, 120, { first: 61, last: 120, previous: true, next: false }],
    [120, 130, { first: 121, last: 130, previous: true, next: false }],
    // An offset left behind by a shrinking list still shows a valid range.
    [120, 90, { first: 90, last: 90, previous: true, next: false }],
  ])('offset %d of %d', (offset, total, range) => expect(pageRange(offset, total, 60)).toEqual(range));
});

describe('sizes', () => {
  test.each([
    [0, '0.0 MiB'],
    [1536 * 1024, '1.5 MiB'],
    [1024 ** 3, '1024.0 MiB'],
    [1024 ** 3 + 1, '1.0 GiB'],
    [1712763182, '1.6 GiB'],
  ])('%d bytes read %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe('camera values as people read them', () => {
  test.each([
    ['exposure 1/160', formatExposure(1 / 160), '1/160 s'],
    ['exposure stored as a decimal', formatExposure(0.004), '1/250 s'],
    ['exposure of a quarter second', formatExposure(0.25), '1/4 s'],
    ['exposure of half a second', formatExposure(0.5), '0.5 s'],
    ['exposure of a third, as a camera rounds it', formatExposure(1 / 3), '0.3 s'],
    ['exposure of two seconds', formatExposure(2), '2 s'],
    ['exposure of 1.3 seconds', formatExposure(1.3), '1.3 s'],
    ['f-number with a decimal', formatAperture(7.1), 'f/7.1'],
    ['whole f-number', formatAperture(8), 'f/8'],
    ['f-number beyond one decimal', formatAperture(2.83), 'f/2.8'],
    ['focal length', formatFocalLength(135), '135 mm'],
    ['phone focal length', formatFocalLength(4.25), '4.3 mm'],
    ['flash fired', formatFlash(true), 'Fired'],
    ['flash did not fire', formatFlash(false), 'Did not fire'],
    ['automatic white balance', formatWhiteBalance(0), 'Auto'],
    ['manual white balance', formatWhiteBalance(1), 'Manual'],
    ['white balance outside the standard', formatWhiteBalance(7), '7'],
    [
      'all settings',
      cameraSettings({ exposure: 1 / 160, aperture: 7.1, focalLength: 135, iso: 100 }),
      '1/160 s · f/7.1 · 135 mm · ISO 100',
    ],
    ['only some settings', cameraSettings({ aperture: 2.8, iso: 3200 }), 'f/2.8 · ISO 3200'],
    ['no settings, zero and text values ignored', cameraSettings({ exposure: 0, iso: '100' }), ''],
    ['position north-east', formatPosition(48.85837, 2.294481), '48.85837° N, 2.29448° E'],
    ['position south-west', formatPosition(-33.8568, -151.2153), '33.85680° S, 151.21530° W'],
  ])('%s', (_name, text, expected) => expect(text).toBe(expected));

  test.each([
    ['with an offset', '2021-07-04T18:30:05', '+02:00', 'en-GB', '4 Jul 2021, 18:30:05 (UTC+02:00)'],
    ['with a negative offset', '2021-07-04T18:30:05', '-05:00', 'de-DE', '04.07.2021, 18:30:05 (UTC-05:00)'],
    // The wall-clock time stays as written, whatever time zone the page runs in.
    ['without an offset', '2021-12-31T23:59:59', undefined, 'en-GB', '31 Dec 2021, 23:59:59'],
    ['with an offset that is not one', '2021-07-04T18:30:05', '   :  ', 'en-GB', '4 Jul 2021, 18:30:05'],
    ['not in the stored form', '2021:07:04 18:30:05', '+02:00', 'en-GB', '2021:07:04 18:30:05'],
  ])('capture date %s', (_name, captured, offset, locale, expected) =>
    expect(formatCaptured(captured, offset, locale)).toBe(expected),
  );
});

// Records the page's unit tests build again and again. Each test states what it looks at; the
// rest comes from here.

import type { ModelStatus, Photo } from '../api';

/** The I-th test record's id (a photo's, a category's): a valid UUID that sorts with I. */
export const testID = (i: number) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

/** The I-th photo of a test library: ready, present, uncategorized and without metadata, named
 *  `pI.jpg`, with CHANGE over it. */
export function testPhoto(i: number, change: Partial<Photo> = {}): Photo {
  return {
    id: testID(i),
    name: `p${i}.jpg`,
    size: 1,
    status: 'ready',
    present: true,
    category: '',
    categoryName: '',
    manual: false,
    metadata: {},
    processed: 1,
    ...change,
  };
}

/** The models' state: CLIP configured and active, no photo indexed yet; CHANGE over it. */
export function modelStatus(change: Partial<ModelStatus> = {}): ModelStatus {
  return {
    models: [],
    active: 'clip',
    pack: 'p',
    error: '',
    configured: true,
    downloadable: [],
    installed: [],
    version: '1',
    ready: 0,
    indexed: 0,
    downloads: {},
    demo: [],
    ...change,
  };
}

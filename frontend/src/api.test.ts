import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';

import { registered } from './api';

// The page hides every feature whose operation the application does not register; the list
// it relies on must be the application's own table.
test('the page knows exactly the operations the application registers', () => {
  const dir = fileURLToPath(new URL('../../src/app', import.meta.url));
  const names = new Set<string>();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.cpp'))) {
    for (const m of readFileSync(join(dir, file), 'utf8').matchAll(/ops\.add\("([A-Za-z]+)"/g)) names.add(m[1]);
  }
  expect([...registered].sort()).toEqual([...names].sort());
});

import { expect, test } from 'vitest';

import { startPolling, type Timers } from './poll';

function manualTimers() {
  const queue: (() => void)[] = [];
  const timers: Timers = {
    setTimeout: (fn) => queue.push(fn),
    clearTimeout: (h) => {
      queue[(h as number) - 1] = () => undefined;
    },
  };
  return { timers, fire: () => queue.shift()?.(), pending: () => queue.length };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test('a poll asked for while one runs waits for it, and never two run together', async () => {
  let inFlight = 0;
  let most = 0;
  let calls = 0;
  const releases: (() => void)[] = [];
  const fetch = () => {
    calls++;
    inFlight++;
    most = Math.max(most, inFlight);
    return new Promise<number>((r) => releases.push(() => (inFlight--, r(calls))));
  };
  const t = manualTimers();
  const results: number[] = [];
  const poller = startPolling(fetch, 1000, ({ value }) => results.push(value!), t.timers);
  expect(calls).toBe(1);

  poller.trigger();
  poller.trigger();
  expect(calls).toBe(1);
  releases.shift()!();
  await settle();
  // The queued poll runs right after the first one, once, and no timer was set meanwhile.
  expect(calls).toBe(2);
  expect(t.pending()).toBe(0);
  releases.shift()!();
  await settle();
  expect(t.pending()).toBe(1);

  // A poll asked for between polls runs at once and replaces the timer.
  poller.trigger();
  expect(calls).toBe(3);
  releases.shift()!();
  await settle();
  expect(most).toBe(1);
  expect(results).toEqual([1, 2, 3]);

  poller.stop();
  t.fire();
  expect(calls).toBe(3);
});

test('a failed poll is reported and polling goes on', async () => {
  let n = 0;
  const t = manualTimers();
  const seen: string[] = [];
  startPolling(
    () => (++n === 1 ? Promise.reject(new Error('down')) : Promise.resolve(n)),
    1000,
    ({ value, error }) => seen.push(error ? (error as Error).message : String(value)),
    t.timers,
  );
  await settle();
  t.fire();
  await settle();
  expect(seen).toEqual(['down', '2']);
});

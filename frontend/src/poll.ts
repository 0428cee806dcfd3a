// Repeats a call at a fixed pause between one answer and the next call, so two calls
// never overlap however slow the application is.

export interface Poller {
  stop(): void;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Calls FETCH now and again INTERVAL ms after each call settles; results go to ON_RESULT. */
export function startPolling<T>(
  fetch: () => Promise<T>,
  intervalMs: number,
  onResult: (result: { value?: T; error?: unknown }) => void,
  timers: Timers = realTimers,
): Poller {
  let stopped = false;
  let handle: unknown;
  const tick = async () => {
    try {
      const value = await fetch();
      if (!stopped) onResult({ value });
    } catch (error) {
      if (!stopped) onResult({ error });
    }
    if (!stopped) handle = timers.setTimeout(tick, intervalMs);
  };
  void tick();
  return {
    stop() {
      stopped = true;
      if (handle !== undefined) timers.clearTimeout(handle);
    },
  };
}

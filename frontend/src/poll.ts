// Repeats a call at a fixed pause between one answer and the next call, so two calls
// never overlap however slow the application is.

export interface Poller {
  /** Polls as soon as possible: now, or right after the poll in flight. */
  trigger(): void;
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
  let running = false;
  let again = false;
  let handle: unknown;
  const tick = async () => {
    handle = undefined;
    running = true;
    try {
      const value = await fetch();
      if (!stopped) onResult({ value });
    } catch (error) {
      if (!stopped) onResult({ error });
    }
    running = false;
    if (stopped) return;
    if (again) {
      again = false;
      void tick();
    } else {
      handle = timers.setTimeout(tick, intervalMs);
    }
  };
  void tick();
  return {
    trigger() {
      if (stopped) return;
      if (running) {
        again = true;
        return;
      }
      if (handle !== undefined) timers.clearTimeout(handle);
      void tick();
    },
    stop() {
      stopped = true;
      if (handle !== undefined) timers.clearTimeout(handle);
    },
  };
}

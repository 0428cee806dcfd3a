// The page's one door to the application. In the desktop window the shell answers calls
// through a WebKit script message handler and delivers events by calling the global
// `dispatch`; in browser mode (`ondalux --serve`) calls are HTTP requests and events arrive
// over an event stream. Nothing else in the page knows which of the two it runs in.

export type Listener = (datum: unknown) => void;

/** A call that the application answered with a failure; the message is meant for the user. */
export class CallError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CallError';
  }
}

export interface DialogFilter {
  name: string;
  patterns: string[];
}

/** A file or folder dialog that an operation is waiting on (browser mode only). */
export interface DialogRequest {
  id: string;
  kind: 'folder' | 'open' | 'open-multiple' | 'save';
  title: string;
  filters: DialogFilter[];
  defaultName: string;
  defaultDirectory: string;
  canCreateFolders: boolean;
}

export interface FolderEntry {
  name: string;
  dir: boolean;
}

/** What only browser mode needs: the page itself answers the operations' dialogs. */
export interface InPageDialogs {
  pending(): Promise<DialogRequest[]>;
  /** Answers the dialog with the chosen paths; null cancels it. */
  answer(id: string, paths: string[] | null): Promise<void>;
  list(folder: string): Promise<FolderEntry[]>;
}

export interface Bridge {
  readonly mode: 'window' | 'browser';
  /** Calls a `Library` operation with positional arguments; rejects with CallError. */
  call<T>(name: string, args?: unknown[]): Promise<T>;
  /** Subscribes to an application event; returns the unsubscribe function. */
  on(event: string, listener: Listener): () => void;
  /** Present in browser mode only. */
  readonly dialogs?: InPageDialogs;
}

interface ScriptMessageHandler {
  postMessage(message: { name: string; args: unknown[] }): Promise<unknown>;
}

interface EventSourceLike {
  addEventListener(type: string, listener: (event: { data: string }) => void): void;
}

/** The parts of the page's global object the bridge uses; tests pass their own. */
export interface Host {
  webkit?: { messageHandlers?: { ondalux?: ScriptMessageHandler } };
  dispatch?: (name: string, datum: unknown) => void;
  fetch?: typeof fetch;
  EventSource?: new (url: string) => EventSourceLike;
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}

// Event data travel as JSON text in both shells.
function decode(datum: unknown): unknown {
  if (typeof datum !== 'string') return datum;
  try {
    return JSON.parse(datum);
  } catch {
    return datum;
  }
}

class Listeners {
  private readonly byName = new Map<string, Set<Listener>>();

  add(name: string, listener: Listener): { first: boolean; remove: () => void } {
    let set = this.byName.get(name);
    const first = !set;
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
    }
    set.add(listener);
    return { first, remove: () => set!.delete(listener) };
  }

  emit(name: string, datum: unknown): void {
    for (const l of this.byName.get(name) ?? []) {
      try {
        l(datum);
      } catch (e) {
        console.error(`listener for ${name} failed`, e);
      }
    }
  }
}

function windowBridge(host: Host, handler: ScriptMessageHandler): Bridge {
  const listeners = new Listeners();
  host.dispatch = (name, datum) => listeners.emit(name, decode(datum));
  return {
    mode: 'window',
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      let reply: unknown;
      try {
        reply = await handler.postMessage({ name, args });
      } catch (e) {
        throw new CallError(messageOf(e));
      }
      return (reply === undefined || reply === null ? null : decode(reply)) as T;
    },
    on(event, listener) {
      return listeners.add(event, listener).remove;
    },
  };
}

async function readJSON(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

async function failure(response: Response): Promise<CallError> {
  const body = (await readJSON(response)) as { error?: unknown } | null;
  if (body && typeof body.error === 'string') return new CallError(body.error);
  return new CallError(`the application answered ${response.status}`);
}

function browserBridge(host: Host): Bridge {
  // Called as a method of the host: a detached fetch throws in browsers.
  const doFetch = (input: string, init?: RequestInit) => host.fetch!(input, init);
  const listeners = new Listeners();
  let source: EventSourceLike | undefined;

  const call = async <T>(name: string, args: unknown[] = []): Promise<T> => {
    const response = await doFetch(`/rpc/Library/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Ondalux-Call': '1' },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
    if (!response.ok) throw await failure(response);
    const body = (await readJSON(response)) as { result?: unknown; error?: unknown } | null;
    if (body === null || typeof body !== 'object') throw new CallError('the application sent no answer');
    if (typeof body.error === 'string') throw new CallError(body.error);
    return (body.result ?? null) as T;
  };

  const dialogs: InPageDialogs = {
    async pending() {
      const response = await doFetch('/dialogs', { credentials: 'same-origin' });
      if (!response.ok) throw await failure(response);
      return (await readJSON(response)) as DialogRequest[];
    },
    async answer(id, paths) {
      const response = await doFetch(`/dialogs/${encodeURIComponent(id)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(paths === null ? { cancel: true } : { paths }),
        credentials: 'same-origin',
      });
      if (!response.ok) throw await failure(response);
    },
    async list(folder) {
      const response = await doFetch(`/fs?path=${encodeURIComponent(folder)}`, { credentials: 'same-origin' });
      if (!response.ok) throw await failure(response);
      return (await readJSON(response)) as FolderEntry[];
    },
  };

  return {
    mode: 'browser',
    call,
    on(event, listener) {
      const { first, remove } = listeners.add(event, listener);
      if (host.EventSource) {
        source ??= new host.EventSource('/events');
        if (first) source.addEventListener(event, (e) => listeners.emit(event, decode(e.data)));
      }
      return remove;
    },
    dialogs,
  };
}

/** The bridge for HOST: the window's when its message handler is present, else browser mode. */
export function createBridge(host: Host): Bridge {
  const handler = host.webkit?.messageHandlers?.ondalux;
  return handler ? windowBridge(host, handler) : browserBridge(host);
}

export const bridge: Bridge = createBridge(globalThis as unknown as Host);

// The page's one door to the application. In the desktop window the shell answers calls
// through a WebKit script message handler and delivers events by calling the global
// `dispatch`; in browser mode (`ondalux --serve`) calls are HTTP requests that carry the access
// token, events arrive over an event stream, and image addresses carry a signature of their own.
// Nothing else in the page knows which of the two it runs in.

import { hmacSHA256Hex } from './hmac';
import { messageOf } from './errors';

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
  /** Folders to jump to: home, Pictures and the library's sources. */
  shortcuts?: DialogShortcut[];
}

export interface DialogShortcut {
  label: string;
  /** A path; bytes that are not UTF-8 held as in FolderEntry names. */
  path: string;
}

/**
 * A folder entry. File names are bytes: a byte that is not part of UTF-8 text is held in the
 * name as the lone surrogate U+DC00 + byte (it shows as a replacement character), so every
 * listed name can be joined into a path and sent back unchanged.
 */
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
  /** Browser mode: this tab has no access token (it was opened on the bare address). */
  readonly withoutToken?: boolean;
}

/** The page's own event, in browser mode: the service refused the tab's token. */
export const ACCESS_REFUSED = 'access-refused';
/**
 * The page's own event, emitted whenever the browser's event stream has (re)connected: what was
 * announced while it was away (a dialog asked for before it opened, say) is to be read again.
 */
export const EVENTS_CONNECTED = 'events-connected';

interface ScriptMessageHandler {
  postMessage(message: { name: string; args: unknown[] }): Promise<unknown>;
}

/** Addresses of the application's images (/media/...), ready for an `<img src>`. */
export interface MediaAddresses {
  mediaURL(path: string): string;
}

/** The parts of the page's global object the bridge uses; tests pass their own. */
export interface Host {
  webkit?: { messageHandlers?: { ondalux?: ScriptMessageHandler } };
  dispatch?: (name: string, datum: unknown) => void;
  fetch?: typeof fetch;
  location?: { pathname: string; search: string; hash: string };
  history?: { replaceState(data: unknown, unused: string, url: string): void };
  sessionStorage?: Pick<Storage, 'getItem' | 'setItem'>;
  addEventListener?: (type: string, listener: (event: Event) => void, capture: boolean) => void;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  Date?: { now(): number };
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

  add(name: string, listener: Listener): { remove: () => void } {
    let set = this.byName.get(name);
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
    }
    set.add(listener);
    return { remove: () => set!.delete(listener) };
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

function windowBridge(host: Host, handler: ScriptMessageHandler): Bridge & MediaAddresses {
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
    // The window's own scheme answers only this page.
    mediaURL: (path) => path,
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

const NO_TOKEN = 'this page has no valid access token: open the address that ondalux --serve printed';

async function failure(response: Response): Promise<CallError> {
  if (response.status === 401) return new CallError(NO_TOKEN);
  const body = (await readJSON(response)) as { error?: unknown } | null;
  if (body && typeof body.error === 'string') return new CallError(body.error);
  return new CallError(`the application answered ${response.status}`);
}

const TOKEN_KEY = 'ondalux-token';

/**
 * The access token: taken once from the start address (`/?token=...`), which then loses it,
 * and kept for reloads in the tab's session storage (which only this origin, port included,
 * can read).
 */
function takeToken(host: Host): string {
  // Storage may be switched off, and then even reading the property throws.
  const storage = () => {
    try {
      return host.sessionStorage;
    } catch {
      return undefined;
    }
  };
  const location = host.location;
  const params = new URLSearchParams(location?.search ?? '');
  const given = params.get('token');
  if (given !== null && location) {
    try {
      storage()?.setItem(TOKEN_KEY, given);
    } catch {
      // Then a reload needs the start address again.
    }
    params.delete('token');
    const rest = params.toString();
    host.history?.replaceState(null, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
    return given;
  }
  return storage()?.getItem(TOKEN_KEY) ?? '';
}

// Signed image addresses stay the same for SIGN_STEP seconds, so that a page drawn again keeps
// its images, and are accepted for at most twice that.
const SIGN_STEP = 300;

/** The bytes of a name or path as lowercase hex when it holds stray bytes, else null. */
export function strayBytesHex(text: string): string | null {
  let hex = '';
  let stray = false;
  const put = (b: number) => (hex += b.toString(16).padStart(2, '0'));
  for (let i = 0; i < text.length; i++) {
    let c = text.charCodeAt(i);
    if (c >= 0xdc80 && c <= 0xdcff) {
      stray = true;
      put(c - 0xdc00);
      continue;
    }
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        i++;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
    if (c < 0x80) put(c);
    else if (c < 0x800) {
      put(0xc0 | (c >> 6));
      put(0x80 | (c & 63));
    } else if (c < 0x10000) {
      put(0xe0 | (c >> 12));
      put(0x80 | ((c >> 6) & 63));
      put(0x80 | (c & 63));
    } else {
      put(0xf0 | (c >> 18));
      put(0x80 | ((c >> 12) & 63));
      put(0x80 | ((c >> 6) & 63));
      put(0x80 | (c & 63));
    }
  }
  return stray ? hex : null;
}

/** Bytes (hex) as a name: UTF-8 where the bytes are well formed, a lone surrogate per stray byte. */
export function textOfBytes(hex: string): string {
  const b: number[] = [];
  for (let i = 0; i + 1 < hex.length; i += 2) b.push(parseInt(hex.slice(i, i + 2), 16));
  let out = '';
  for (let i = 0; i < b.length;) {
    const b0 = b[i];
    let n = 0;
    let lo = 0x80;
    let hi = 0xbf;
    if (b0 < 0x80) n = 1;
    else if (b0 >= 0xc2 && b0 <= 0xdf) n = 2;
    else if (b0 >= 0xe0 && b0 <= 0xef) {
      n = 3;
      lo = b0 === 0xe0 ? 0xa0 : 0x80;
      hi = b0 === 0xed ? 0x9f : 0xbf;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      n = 4;
      lo = b0 === 0xf0 ? 0x90 : 0x80;
      hi = b0 === 0xf4 ? 0x8f : 0xbf;
    }
    let ok = n > 0 && i + n <= b.length && (n === 1 || (b[i + 1] >= lo && b[i + 1] <= hi));
    for (let k = 2; ok && k < n; k++) ok = b[i + k] >= 0x80 && b[i + k] <= 0xbf;
    if (!ok) {
      out += String.fromCharCode(0xdc00 + b0);
      i++;
      continue;
    }
    let c = n === 1 ? b0 : b0 & (0xff >> (n + 1));
    for (let k = 1; k < n; k++) c = (c << 6) | (b[i + k] & 63);
    out += String.fromCodePoint(c);
    i += n;
  }
  return out;
}

// A path as the service takes it: text, or its bytes when it holds stray bytes.
function wirePath(path: string): string | { bytes: string } {
  const bytes = strayBytesHex(path);
  return bytes === null ? path : { bytes };
}

interface WireDialogRequest extends Omit<DialogRequest, 'shortcuts'> {
  defaultDirectoryBytes?: string;
  shortcuts?: (DialogShortcut & { bytes?: string })[];
}

interface WireFolderEntry extends FolderEntry {
  bytes?: string;
}

/** One event-stream message ("event: NAME", "data: ...") per blank-line-ended block. */
export function parseEventStream(text: string, emit: (name: string, data: string) => void): string {
  const blocks = text.replace(/\r\n/g, '\n').split('\n\n');
  const rest = blocks.pop() ?? '';
  for (const block of blocks) {
    let name = 'message';
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length > 0) emit(name, data.join('\n'));
  }
  return rest;
}

function browserBridge(host: Host): Bridge & MediaAddresses {
  // Called as a method of the host: a detached fetch throws in browsers.
  const doFetch = (input: string, init?: RequestInit) => host.fetch!(input, init);
  const later = (fn: () => void, ms: number) =>
    host.setTimeout ? host.setTimeout(fn, ms) : globalThis.setTimeout(fn, ms);
  const now = () => (host.Date ?? Date).now();
  const listeners = new Listeners();
  const token = takeToken(host);
  const auth = { Authorization: `Bearer ${token}` };
  const changing = { ...auth, 'Content-Type': 'application/json', 'X-Ondalux-Call': '1' };
  let streaming = false;
  // A refused token is the tab's problem, not the call's: the page says so once, on its own.
  const refusal = (response: Response) => {
    if (response.status === 401) listeners.emit(ACCESS_REFUSED, null);
    return failure(response);
  };

  // Events arrive over a fetched stream (an EventSource could not send the token). A stream
  // that ends or fails is opened again, sooner after a good run than after a refusal.
  const stream = async (): Promise<void> => {
    let wait = 1000;
    try {
      const response = await doFetch('/events', { headers: auth, cache: 'no-store' });
      if (!response.ok || !response.body) {
        if (response.status === 401) listeners.emit(ACCESS_REFUSED, null);
        wait = 10000;
      } else {
        listeners.emit(EVENTS_CONNECTED, null);
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let pending = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          pending = parseEventStream(pending + decoder.decode(value, { stream: true }), (name, data) =>
            listeners.emit(name, decode(data)),
          );
        }
      }
    } catch {
      wait = 3000;
    }
    later(() => void stream(), wait);
  };

  const call = async <T>(name: string, args: unknown[] = []): Promise<T> => {
    const response = await doFetch(`/rpc/Library/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: changing,
      body: JSON.stringify(args),
    });
    if (!response.ok) throw await refusal(response);
    const body = (await readJSON(response)) as { result?: unknown; error?: unknown } | null;
    if (body === null || typeof body !== 'object') throw new CallError('the application sent no answer');
    if (typeof body.error === 'string') throw new CallError(body.error);
    return (body.result ?? null) as T;
  };

  const dialogs: InPageDialogs = {
    async pending() {
      const response = await doFetch('/dialogs', { headers: auth });
      if (!response.ok) throw await refusal(response);
      const list = ((await readJSON(response)) ?? []) as WireDialogRequest[];
      return list.map(({ defaultDirectoryBytes, shortcuts, ...request }) => ({
        ...request,
        defaultDirectory:
          defaultDirectoryBytes === undefined ? request.defaultDirectory : textOfBytes(defaultDirectoryBytes),
        shortcuts: (shortcuts ?? []).map(({ label, path, bytes }) => ({
          label,
          path: bytes === undefined ? path : textOfBytes(bytes),
        })),
      }));
    },
    async answer(id, paths) {
      const response = await doFetch(`/dialogs/${encodeURIComponent(id)}`, {
        method: 'POST',
        headers: changing,
        body: JSON.stringify(paths === null ? { cancel: true } : { paths: paths.map(wirePath) }),
      });
      if (!response.ok) throw await refusal(response);
    },
    async list(folder) {
      const bytes = strayBytesHex(folder);
      const query = bytes === null ? `path=${encodeURIComponent(folder)}` : `bytes=${bytes}`;
      const response = await doFetch(`/fs?${query}`, { headers: auth });
      if (!response.ok) throw await refusal(response);
      const entries = ((await readJSON(response)) ?? []) as WireFolderEntry[];
      return entries.map((e) => ({ name: e.bytes === undefined ? e.name : textOfBytes(e.bytes), dir: e.dir }));
    },
  };

  // An image may be asked for long after its address was made (lazy loading): one whose
  // signature has run out gets a fresh address.
  const signatures = new Map<string, string>();
  const mediaURL = (path: string): string => {
    if (!token || !path.startsWith('/media/')) return path;
    const expires = (Math.floor(now() / 1000 / SIGN_STEP) + 2) * SIGN_STEP;
    const key = `${expires} ${path}`;
    let url = signatures.get(key);
    if (url === undefined) {
      if (signatures.size > 2000) signatures.clear();
      url = `${path}?exp=${expires}&sig=${hmacSHA256Hex(token, `media\n${path}\n${expires}`)}`;
      signatures.set(key, url);
    }
    return url;
  };
  host.addEventListener?.(
    'error',
    (event) => {
      const img = event.target as { tagName?: string; src?: string } | null;
      if (!img || img.tagName !== 'IMG' || typeof img.src !== 'string') return;
      const url = new URL(img.src, 'http://page.invalid');
      const expires = Number(url.searchParams.get('exp'));
      if (url.pathname.startsWith('/media/') && expires > 0 && expires * 1000 <= now())
        img.src = mediaURL(url.pathname);
    },
    true,
  );

  return {
    mode: 'browser',
    call,
    on(event, listener) {
      const { remove } = listeners.add(event, listener);
      // Without a token the stream would only be refused; the refusal itself is the page's own news.
      if (!streaming && host.fetch && token !== '' && event !== ACCESS_REFUSED) {
        streaming = true;
        void stream();
      }
      return remove;
    },
    dialogs,
    withoutToken: token === '',
    mediaURL,
  };
}

/** The bridge for HOST: the window's when its message handler is present, else browser mode. */
export function createBridge(host: Host): Bridge & MediaAddresses {
  const handler = host.webkit?.messageHandlers?.ondalux;
  return handler ? windowBridge(host, handler) : browserBridge(host);
}

export const bridge: Bridge & MediaAddresses = createBridge(globalThis as unknown as Host);

/** The address of an application image (a path under /media/) for an `<img src>`. */
export function mediaURL(path: string): string {
  return bridge.mediaURL(path);
}

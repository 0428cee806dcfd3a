import { describe, expect, it, vi } from 'vitest';
import { createHmac } from 'node:crypto';

import {
  ACCESS_REFUSED,
  CallError,
  createBridge,
  parseEventStream,
  strayBytesHex,
  textOfBytes,
  type Host,
} from './bridge';
import { hmacSHA256Hex } from './hmac';
import { startPolling, type Timers } from './poll';

function response(status: number, body: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), { status });
}

function storage(): Pick<Storage, 'getItem' | 'setItem'> & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}

function headersOf(init: RequestInit | undefined): Record<string, string> {
  return (init?.headers ?? {}) as Record<string, string>;
}

describe('browser mode', () => {
  it('takes the token from the start address once and sends it as a bearer with every request', async () => {
    const fetch = vi.fn(async (url: string) => response(200, url.startsWith('/rpc/') ? { result: [{ id: 'a' }] } : []));
    const history = { replaceState: vi.fn() };
    const sessionStorage = storage();
    const bridge = createBridge({
      fetch,
      history,
      sessionStorage,
      location: { pathname: '/', search: '?token=t0k&view=all', hash: '#top' },
    } as unknown as Host);
    expect(bridge.mode).toBe('browser');
    expect(history.replaceState).toHaveBeenCalledWith(null, '', '/?view=all#top');

    await expect(bridge.call('Jobs', [1, 'x'])).resolves.toEqual([{ id: 'a' }]);
    await bridge.dialogs!.pending();
    await bridge.dialogs!.answer('d', null);
    await bridge.dialogs!.list('/home');
    const calls = fetch.mock.calls as unknown as [string, RequestInit][];
    expect(calls.map(([url]) => url)).toEqual(['/rpc/Library/Jobs', '/dialogs', '/dialogs/d', '/fs?path=%2Fhome']);
    for (const [url, init] of calls) {
      expect(headersOf(init).Authorization, url).toBe('Bearer t0k');
      expect(init.credentials, url).toBeUndefined();
      // What changes state carries the call header.
      expect(headersOf(init)['X-Ondalux-Call'], url).toBe(init.method === 'POST' ? '1' : undefined);
    }
    expect(JSON.parse(calls[0][1].body as string)).toEqual([1, 'x']);

    // A reload of the tab finds it again, without the address.
    const reloaded = createBridge({
      fetch,
      history,
      sessionStorage,
      location: { pathname: '/', search: '', hash: '' },
    } as unknown as Host);
    await reloaded.call('Jobs');
    expect(headersOf((fetch.mock.calls.at(-1) as unknown as [string, RequestInit])[1]).Authorization).toBe(
      'Bearer t0k',
    );
    expect(history.replaceState).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an error envelope', response(200, { error: 'another library job is running' }), 'another library job is running'],
    ['a refused call with a message', response(404, { error: 'unknown operation Nope' }), 'unknown operation Nope'],
    ['a refusal without a body', response(403, undefined), 'the application answered 403'],
    [
      'a missing or stale token',
      response(401, { error: '401 unauthorized' }),
      'open the address that ondalux --serve printed',
    ],
  ])('rejects with the message of %s', async (_name, answer, message) => {
    const bridge = createBridge({ fetch: async () => answer } as unknown as Host);
    const call = bridge.call('Backup');
    await expect(call).rejects.toBeInstanceOf(CallError);
    await expect(call).rejects.toThrow(message);
  });

  it('knows a tab without a token, and announces each refused call', async () => {
    const bare = createBridge({
      fetch: async () => response(401, { error: '401 unauthorized' }),
      sessionStorage: storage(),
    } as unknown as Host);
    expect(bare.withoutToken).toBe(true);
    const given = createBridge({
      fetch: async () => response(401, { error: '401 unauthorized' }),
      location: { pathname: '/', search: '?token=old', hash: '' },
      history: { replaceState: () => undefined },
    } as unknown as Host);
    expect(given.withoutToken).toBe(false);
    const refused = vi.fn();
    given.on(ACCESS_REFUSED, refused);
    await expect(given.call('Jobs')).rejects.toThrow('open the address that ondalux --serve printed');
    await expect(given.dialogs!.pending()).rejects.toBeInstanceOf(CallError);
    expect(refused).toHaveBeenCalledTimes(2);
    const other = createBridge({
      fetch: async () => response(404, { error: 'unknown operation Nope' }),
    } as unknown as Host);
    const quiet = vi.fn();
    other.on(ACCESS_REFUSED, quiet);
    await expect(other.call('Nope')).rejects.toThrow('unknown operation Nope');
    expect(quiet).not.toHaveBeenCalled();
  });

  it('resolves an operation without a result to null', async () => {
    const bridge = createBridge({ fetch: async () => response(200, { result: null }) } as unknown as Host);
    await expect(bridge.call('Cancel')).resolves.toBeNull();
  });

  it('reads events from one authenticated stream, split anywhere, and opens it again when it ends', async () => {
    const chunks = [
      ': connected\n\nevent: dia',
      'log\ndata: {"id":"1","kind":"save"}\n',
      '\n: keep-alive\n\nevent: import-error\ndata: "ignored"\n\n',
    ];
    const encoder = new TextEncoder();
    const body = () =>
      new ReadableStream<Uint8Array>({
        start(c) {
          for (const chunk of chunks) c.enqueue(encoder.encode(chunk));
          c.close();
        },
      });
    const fetch = vi.fn(async () => new Response(body(), { status: 200 }));
    const reopen: (() => void)[] = [];
    const bridge = createBridge({
      fetch,
      sessionStorage: storage(),
      location: { pathname: '/', search: '?token=abc', hash: '' },
      setTimeout: (fn: () => void) => reopen.push(fn),
    } as unknown as Host);
    const seen: unknown[] = [];
    bridge.on('dialog', (d) => seen.push(d));
    const off = bridge.on('import-error', (d) => seen.push(['error', d]));
    off();
    await vi.waitFor(() => expect(reopen).toHaveLength(1));
    expect(fetch).toHaveBeenCalledTimes(1);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/events');
    expect(headersOf(init).Authorization).toBe('Bearer abc');
    expect(seen).toEqual([{ id: '1', kind: 'save' }]);
    reopen[0]();
    await vi.waitFor(() => expect(seen).toHaveLength(2));
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it('parses event-stream blocks and keeps an unfinished one', () => {
    const got: [string, string][] = [];
    const rest = parseEventStream(
      'event: a\ndata: 1\ndata: 2\n\r\n: note\n\ndata: plain\n\nevent: b\ndata: half',
      (n, d) => got.push([n, d]),
    );
    expect(got).toEqual([
      ['a', '1\n2'],
      ['message', 'plain'],
    ]);
    expect(rest).toBe('event: b\ndata: half');
  });

  it('signs image addresses with the token, the same for minutes and expiring within the limit', () => {
    let clock = 1_700_000_123_000;
    const token = 'f'.repeat(64);
    const host = {
      fetch: vi.fn(),
      sessionStorage: storage(),
      location: { pathname: '/', search: `?token=${token}`, hash: '' },
      Date: { now: () => clock },
    };
    const bridge = createBridge(host as unknown as Host);
    const path = '/media/thumb/0f8fad5b-d9cb-469f-a165-70867728950e';
    const url = new URL(bridge.mediaURL(path), 'http://x');
    expect(url.pathname).toBe(path);
    const exp = Number(url.searchParams.get('exp'));
    expect(exp - clock / 1000).toBeGreaterThan(300);
    expect(exp - clock / 1000).toBeLessThanOrEqual(600);
    expect(url.searchParams.get('sig')).toBe(
      createHmac('sha256', token).update(`media\n${path}\n${exp}`).digest('hex'),
    );
    clock += 60_000;
    expect(bridge.mediaURL(path)).toBe(url.pathname + url.search);
    clock += 300_000;
    expect(bridge.mediaURL(path)).not.toBe(url.pathname + url.search);
    expect(bridge.mediaURL('/assets/x.png')).toBe('/assets/x.png');
  });

  it('gives an image whose signature ran out a fresh address', () => {
    let clock = 1_700_000_000_000;
    let onError: ((e: Event) => void) | undefined;
    const host = {
      fetch: vi.fn(),
      sessionStorage: storage(),
      location: { pathname: '/', search: '?token=abc', hash: '' },
      Date: { now: () => clock },
      addEventListener: (type: string, fn: (e: Event) => void, capture: boolean) => {
        if (type === 'error' && capture) onError = fn;
      },
    };
    const bridge = createBridge(host as unknown as Host);
    const path = '/media/preview/0f8fad5b-d9cb-469f-a165-70867728950e';
    const first = bridge.mediaURL(path);
    const img = { tagName: 'IMG', src: `http://127.0.0.1:9/${first.slice(1)}` };
    onError!({ target: img } as unknown as Event);
    expect(img.src).toBe(`http://127.0.0.1:9${first}`); // still valid: not a signature problem
    clock += 3_600_000;
    onError!({ target: img } as unknown as Event);
    expect(img.src).toBe(bridge.mediaURL(path));
    expect(img.src).not.toBe(first);
  });

  it('lists and answers with names that are not UTF-8 as their bytes', async () => {
    const fetch = vi.fn(async (url: string) => {
      if (url.startsWith('/fs'))
        return response(200, [
          { name: 'caf\ufffd', bytes: '636166e9', dir: true },
          { name: 'b', dir: false },
        ]);
      if (url === '/dialogs')
        return response(200, [
          {
            id: 'd',
            kind: 'folder',
            defaultDirectory: '/h\ufffd',
            defaultDirectoryBytes: '2f68ff',
            shortcuts: [
              { label: 'Home', path: '/h\ufffd', bytes: '2f68ff' },
              { label: 'Pictures', path: '/p' },
            ],
          },
        ]);
      return response(204, undefined);
    });
    const bridge = createBridge({ fetch } as unknown as Host);
    const [request] = await bridge.dialogs!.pending();
    expect(request.defaultDirectory).toBe('/h\udcff');
    expect(request).not.toHaveProperty('defaultDirectoryBytes');
    expect(request.shortcuts).toEqual([
      { label: 'Home', path: '/h\udcff' },
      { label: 'Pictures', path: '/p' },
    ]);
    const entries = await bridge.dialogs!.list(request.defaultDirectory);
    expect(entries).toEqual([
      { name: 'caf\udce9', dir: true },
      { name: 'b', dir: false },
    ]);
    await bridge.dialogs!.answer('d', [`${request.defaultDirectory}/${entries[0].name}`, '/plain/ü']);
    const calls = fetch.mock.calls as unknown as [string, RequestInit][];
    expect(calls[1][0]).toBe('/fs?bytes=2f68ff');
    expect(JSON.parse(calls[2][1].body as string)).toEqual({ paths: [{ bytes: '2f68ff2f636166e9' }, '/plain/ü'] });
  });

  it.each([
    ['text', '2f612062', null],
    ['two-byte letter', '2fc3bc', null],
    ['four-byte sign', 'f09f93b7', null],
    ['stray byte', '636166e9', 'caf\udce9'],
    ['overlong', 'c0af', '\udcc0\udcaf'],
    ['encoded surrogate', 'eda080', '\udced\udca0\udc80'],
    ['cut short', '61e282', 'a\udce2\udc82'],
  ])('holds the bytes of %s in a name and gives them back', (_name, hex, text) => {
    const name = textOfBytes(hex);
    if (text !== null) expect(name).toBe(text);
    expect(strayBytesHex(name)).toBe(text === null ? null : hex);
    if (text === null) expect(Buffer.from(name, 'utf8').toString('hex')).toBe(hex);
  });
});

describe('hmac', () => {
  it('matches the published test value and Node for short and long inputs', () => {
    // RFC 4231, test case 2.
    expect(hmacSHA256Hex('Jefe', 'what do ya want for nothing?')).toBe(
      '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843',
    );
    for (const [key, message] of [
      ['k', ''],
      ['a'.repeat(64), 'x'.repeat(55)],
      ['b'.repeat(65), 'y'.repeat(56)],
      ['schlüssel', 'ü'.repeat(300)],
    ]) {
      expect(hmacSHA256Hex(key, message), `${key.length}/${message.length}`).toBe(
        createHmac('sha256', key).update(message).digest('hex'),
      );
    }
  });
});

describe('window mode', () => {
  it('sends name and arguments to the message handler and parses the JSON reply', async () => {
    const postMessage = vi.fn(async () => '{"a":1}');
    const host: Host = { webkit: { messageHandlers: { ondalux: { postMessage } } } };
    const bridge = createBridge(host);
    expect(bridge.mode).toBe('window');
    expect(bridge.dialogs).toBeUndefined();
    await expect(bridge.call('Detail', ['id'])).resolves.toEqual({ a: 1 });
    expect(postMessage).toHaveBeenCalledWith({ name: 'Detail', args: ['id'] });
  });

  it('turns a rejected reply into a CallError with the message unchanged', async () => {
    const host: Host = {
      webkit: {
        messageHandlers: { ondalux: { postMessage: async () => Promise.reject(new Error('no rows in result set')) } },
      },
    };
    await expect(createBridge(host).call('Detail', ['id'])).rejects.toThrow(new CallError('no rows in result set'));
  });

  it('delivers events the shell dispatches to the listeners of that name', () => {
    const host: Host = { webkit: { messageHandlers: { ondalux: { postMessage: vi.fn() } } } };
    const bridge = createBridge(host);
    const picks: unknown[] = [];
    bridge.on('categorize-pick', (d) => picks.push(d));
    host.dispatch!('categorize-pick', '{"id":"p","files":2}');
    host.dispatch!('import-error', '"elsewhere"');
    expect(picks).toEqual([{ id: 'p', files: 2 }]);
  });
});

describe('polling', () => {
  it('never starts a call before the previous one has settled', async () => {
    const pending: (() => void)[] = [];
    let calls = 0;
    const fetch = () =>
      new Promise<number>((resolve) => {
        calls++;
        pending.push(() => resolve(calls));
      });
    const scheduled: (() => void)[] = [];
    const timers: Timers = { setTimeout: (fn) => scheduled.push(fn), clearTimeout: () => undefined };
    const results: unknown[] = [];
    const poller = startPolling(fetch, 1000, (r) => results.push(r.value), timers);

    expect(calls).toBe(1);
    expect(scheduled).toHaveLength(0); // nothing queued while the first call is open
    pending.shift()!();
    await vi.waitFor(() => expect(scheduled).toHaveLength(1));
    scheduled.shift()!();
    expect(calls).toBe(2);
    poller.stop();
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(results).toEqual([1]); // a result arriving after stop is dropped
    expect(scheduled).toHaveLength(0);
  });
});

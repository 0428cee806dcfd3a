import { describe, expect, it, vi } from 'vitest';

import { CallError, createBridge, type Host } from './bridge';
import { startPolling, type Timers } from './poll';

function response(status: number, body: unknown): Response {
  return new Response(body === undefined ? '' : JSON.stringify(body), { status });
}

describe('browser mode', () => {
  it('posts the arguments as a JSON array with the call header', async () => {
    const fetch = vi.fn(async () => response(200, { result: [{ id: 'a' }] }));
    const bridge = createBridge({ fetch } as unknown as Host);
    expect(bridge.mode).toBe('browser');
    await expect(bridge.call('Jobs', [1, 'x'])).resolves.toEqual([{ id: 'a' }]);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/rpc/Library/Jobs');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>)['X-Ondalux-Call']).toBe('1');
    expect(JSON.parse(init.body as string)).toEqual([1, 'x']);
  });

  it.each([
    ['an error envelope', response(200, { error: 'another library job is running' }), 'another library job is running'],
    ['a refused call with a message', response(404, { error: 'unknown operation Nope' }), 'unknown operation Nope'],
    ['a refusal without a body', response(401, undefined), 'the application answered 401'],
  ])('rejects with the message of %s', async (_name, answer, message) => {
    const bridge = createBridge({ fetch: async () => answer } as unknown as Host);
    const call = bridge.call('Backup');
    await expect(call).rejects.toBeInstanceOf(CallError);
    await expect(call).rejects.toThrow(message);
  });

  it('resolves an operation without a result to null', async () => {
    const bridge = createBridge({ fetch: async () => response(200, { result: null }) } as unknown as Host);
    await expect(bridge.call('Cancel')).resolves.toBeNull();
  });

  it('opens one event stream and decodes each event datum', () => {
    const sources: { url: string; handlers: Map<string, (e: { data: string }) => void> }[] = [];
    class FakeSource {
      handlers = new Map<string, (e: { data: string }) => void>();
      constructor(url: string) {
        sources.push({ url, handlers: this.handlers });
      }
      addEventListener(type: string, h: (e: { data: string }) => void) {
        this.handlers.set(type, h);
      }
    }
    const bridge = createBridge({ fetch: vi.fn(), EventSource: FakeSource } as unknown as Host);
    const seen: unknown[] = [];
    bridge.on('dialog', (d) => seen.push(d));
    const off = bridge.on('import-error', (d) => seen.push(d));
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe('/events');
    sources[0].handlers.get('dialog')!({ data: '{"id":"1","kind":"save"}' });
    off();
    sources[0].handlers.get('import-error')!({ data: '"ignored"' });
    expect(seen).toEqual([{ id: '1', kind: 'save' }]);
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
      webkit: { messageHandlers: { ondalux: { postMessage: async () => Promise.reject(new Error('no rows in result set')) } } },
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

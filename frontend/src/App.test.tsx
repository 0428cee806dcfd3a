// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';

import { App } from './App';
import { createApi, type Filter, type Page, type Photo } from './api';
import type { Bridge } from './bridge';
import { testPhoto } from './testing/fixtures';

const photo = (i: number): Photo =>
  testPhoto(i, { name: `photo-${i}.jpg`, size: 1000, metadata: { width: 40, height: 30 } });

function pageOf(filter: Filter, total: number, prefix = 'photo'): Page {
  const photos: Photo[] = [];
  for (let i = filter.offset; i < Math.min(total, filter.offset + filter.limit); i++) {
    const p = photo(i);
    photos.push({ ...p, name: `${prefix}-${filter.name || 'all'}-${i}.jpg` });
  }
  return { photos, total };
}

interface Pending {
  filter: Filter;
  resolve: (p: Page) => void;
}

/** A bridge whose Browse answers wait until the test releases them, in any order. */
function fakeBridge(total: number, jobs: unknown[] = []) {
  const browses: Pending[] = [];
  const calls: { name: string; args: unknown[] }[] = [];
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      switch (name) {
        case 'Browse':
          return new Promise<Page>((resolve) => browses.push({ filter: args[0] as Filter, resolve })) as Promise<T>;
        case 'Jobs':
          return jobs as T;
        case 'Categories':
        case 'Albums':
        case 'Sources':
          return [] as T;
        case 'LaunchPhoto':
          return '' as T;
        default:
          throw new Error(`unexpected call ${name}`);
      }
    },
  };
  return { bridge, browses, calls, total };
}

afterEach(cleanup);

describe('the library grid', () => {
  test('an older Browse answer that arrives last is dropped', async () => {
    const fake = fakeBridge(5);
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    await waitFor(() => expect(fake.browses.length).toBe(1));
    await act(async () => fake.browses[0].resolve(pageOf(fake.browses[0].filter, 5)));
    await screen.findByText('photo-all-0.jpg');

    const box = screen.getByLabelText('Filter filenames');
    fireEvent.change(box, { target: { value: 'a' } });
    fireEvent.change(box, { target: { value: 'ab' } });
    await waitFor(() => expect(fake.browses.length).toBe(3));
    const [, older, newer] = fake.browses;
    expect([older.filter.name, newer.filter.name]).toEqual(['a', 'ab']);
    await act(async () => newer.resolve(pageOf(newer.filter, 2)));
    await act(async () => older.resolve(pageOf(older.filter, 4)));
    expect(screen.getByText('photo-ab-0.jpg')).toBeTruthy();
    expect(screen.queryByText('photo-a-0.jpg')).toBeNull();
  });

  test('paging, then a new filter or sort, then opening the view again, each send the right offset', async () => {
    const fake = fakeBridge(130);
    const answerLast = async () => {
      const last = fake.browses[fake.browses.length - 1];
      await act(async () => last.resolve(pageOf(last.filter, fake.total)));
      return last.filter;
    };
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    await waitFor(() => expect(fake.browses.length).toBe(1));
    expect(await answerLast()).toMatchObject({ offset: 0, limit: 60, sort: 'recent', name: '' });
    expect(screen.getByTestId('pager-range').textContent).toBe('1–60 of 130');

    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    expect(await answerLast()).toMatchObject({ offset: 60 });
    expect(screen.getByTestId('pager-range').textContent).toBe('61–120 of 130');
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    expect(await answerLast()).toMatchObject({ offset: 120 });
    expect(screen.getByTestId('pager-range').textContent).toBe('121–130 of 130');
    expect((screen.getByRole('button', { name: 'Next page' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(screen.getByRole('combobox', { name: 'Sort' }), { target: { value: 'name' } });
    expect(await answerLast()).toMatchObject({ offset: 0, sort: 'name' });

    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    await answerLast();
    fireEvent.change(screen.getByLabelText('Filter filenames'), { target: { value: 'photo' } });
    expect(await answerLast()).toMatchObject({ offset: 0, name: 'photo', sort: 'name' });

    fireEvent.click(screen.getByRole('button', { name: 'All Photos' }));
    const reopened = await (async () => {
      await waitFor(() => expect(fake.browses[fake.browses.length - 1].filter.name).toBe(''));
      return answerLast();
    })();
    expect(reopened).toMatchObject({ offset: 0, name: '', sort: 'recent', album: '', category: '' });
    expect((screen.getByLabelText('Filter filenames') as HTMLInputElement).value).toBe('');
  });

  test('an empty library shows the first-run state instead of the grid', async () => {
    const fake = fakeBridge(0);
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    await waitFor(() => expect(fake.browses.length).toBe(1));
    await act(async () => fake.browses[0].resolve({ photos: [], total: 0 }));
    expect(await screen.findByText('Add your first photos')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Choose a folder' })).toBeTruthy();
    expect(screen.queryByRole('list', { name: 'Photos' })).toBeNull();
  });
});

describe('the busy rule', () => {
  test('a running job shows its progress and disables the buttons that start work', async () => {
    const running = {
      id: 'j1',
      kind: 'import',
      state: 'running',
      total: 75,
      processed: 30,
      failed: 0,
      detail: 'Reading photos',
      started: 1,
    };
    const fake = fakeBridge(3, [running]);
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    await waitFor(() => expect(fake.browses.length).toBe(1));
    await act(async () => fake.browses[0].resolve(pageOf(fake.browses[0].filter, 3)));
    await screen.findByText('Reading photos · 30 / 75');
    for (const name of ['Add folder', 'Add files', 'Create empty album']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
    // Busy, the main area is no drop target.
    expect(document.getElementById('ondalux-quick-add')).toBeNull();
  });

  test('with nothing running the same buttons work and the main area takes drops', async () => {
    const fake = fakeBridge(3, [
      { id: 'j0', kind: 'import', state: 'completed', total: 3, processed: 3, failed: 0, detail: '', started: 1 },
    ]);
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    await waitFor(() => expect(fake.browses.length).toBe(1));
    await act(async () => fake.browses[0].resolve(pageOf(fake.browses[0].filter, 3)));
    await waitFor(() => expect(fake.calls.some((c) => c.name === 'Jobs')).toBe(true));
    expect((screen.getByRole('button', { name: 'Add folder' }) as HTMLButtonElement).disabled).toBe(false);
    expect(document.getElementById('ondalux-quick-add')).not.toBeNull();
    // The first poll's finished job refreshes but shows no notice.
    expect(screen.queryByTestId('notice-job')).toBeNull();
  });
});

describe('access in browser mode', () => {
  test.each([
    {
      name: 'the window',
      mode: 'window' as const,
      withoutToken: undefined,
      text: 'Choose a folder or drop photos here. Ondalux keeps the originals in place.',
    },
    {
      name: 'browser mode',
      mode: 'browser' as const,
      withoutToken: false,
      text: 'Choose a folder to add photos. Ondalux keeps the originals in place.',
    },
  ])('the empty library in $name names only what works there', async ({ mode, withoutToken, text }) => {
    const fake = fakeBridge(0);
    const bridge: Bridge = { ...fake.bridge, mode, withoutToken };
    render(<App api={createApi(bridge)} bridge={bridge} />);
    await waitFor(() => expect(fake.browses.length).toBeGreaterThan(0));
    act(() => fake.browses[0].resolve({ photos: [], total: 0 }));
    await screen.findByText(text);
  });

  test('a tab without the token asks nothing of the service and says how to get in', async () => {
    const fake = fakeBridge(0);
    render(
      <App
        api={createApi({ ...fake.bridge, mode: 'browser', withoutToken: true })}
        bridge={{ ...fake.bridge, mode: 'browser', withoutToken: true }}
      />,
    );
    await screen.findByRole('heading', { name: 'Open the address Ondalux printed' });
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(fake.calls).toEqual([]);
  });

  test('a token the service refuses replaces the interface with the same page', async () => {
    const listeners = new Map<string, () => void>();
    const fake = fakeBridge(0);
    const bridge: Bridge = {
      ...fake.bridge,
      mode: 'browser',
      withoutToken: false,
      on: (event, listener) => {
        listeners.set(event, listener as () => void);
        return () => listeners.delete(event);
      },
    };
    render(<App api={createApi(bridge)} bridge={bridge} />);
    await screen.findByRole('navigation', { name: 'Main' });
    act(() => listeners.get('access-refused')!());
    await screen.findByRole('heading', { name: 'Open the address Ondalux printed' });
    expect(screen.queryByRole('navigation')).toBeNull();
  });
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';

import { App } from '../../App';
import { createApi, type PhotoMap, type Terrain } from '../../api';
import type { Bridge } from '../../bridge';

const emptyMap: PhotoMap = { total: 3, geolocated: 0, photos: [], hotspots: [], cameras: [] };

// A bridge whose answers to the scene operations wait until the test releases them.
function start(models?: { active: string; indexed: number }) {
  const calls: { name: string; args: unknown[] }[] = [];
  const pending: { name: string; resolve: (v: unknown) => void }[] = [];
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      const fixed: Record<string, unknown> = {
        Browse: { photos: [], total: 0 },
        Jobs: [],
        Categories: [],
        Albums: [],
        Sources: [],
        LaunchPhoto: '',
      };
      if (name === 'Models' && models) {
        return Promise.resolve({
          models: [],
          active: models.active,
          pack: '',
          error: '',
          configured: true,
          downloadable: [],
          installed: [],
          version: '1',
          ready: 3,
          indexed: models.indexed,
          downloads: {},
        } as T);
      }
      if (name in fixed) return Promise.resolve(fixed[name] as T);
      return new Promise<T>((resolve) => pending.push({ name, resolve: resolve as (v: unknown) => void }));
    },
  };
  const names = new Set<string>([
    'Browse',
    'Jobs',
    'Categories',
    'Albums',
    'Sources',
    'LaunchPhoto',
    'Cluster',
    'Nebula',
    'Terrain',
    'PhotoMap',
  ]);
  if (models) ['Models', 'Reindex'].forEach((n) => names.add(n));
  render(<App api={createApi(bridge, names)} bridge={bridge} />);
  return { calls, pending };
}

async function openVisualize() {
  fireEvent.click(await screen.findByRole('button', { name: 'Visualize' }));
  // The view and its libraries load on first use, which can take a while on a cold start.
  await screen.findByRole('tab', { name: 'Cluster Space' }, { timeout: 15000 });
}

afterEach(cleanup);

describe('Visualize', { timeout: 30000 }, () => {
  test('3-D modes explain that they need WebGL where the window has none', async () => {
    start();
    await openVisualize();
    // jsdom draws no WebGL.
    expect(screen.getByRole('heading', { name: '3-D views need WebGL' })).toBeTruthy();
  });

  test.each([
    { name: 'without an active model', active: '', indexed: 0, action: 'Model options' },
    { name: 'before any photo is indexed', active: 'clip', indexed: 0, action: 'Reindex library' },
  ])('$name Cluster Space offers $action and asks for nothing', async ({ active, indexed, action }) => {
    const { calls } = start({ active, indexed });
    await openVisualize();
    await screen.findByText('Install a model and index your photos to see clusters.');
    expect(screen.getByRole('button', { name: action })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Generate' })).toBeNull();
    // The other modes need no model.
    fireEvent.click(screen.getByRole('tab', { name: 'Photo Map' }));
    expect(screen.getByRole('button', { name: 'Generate' })).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Cluster Space' }));
    expect(screen.getByRole('button', { name: action })).toBeTruthy();
    expect(calls.map((c) => c.name)).not.toContain('Cluster');
  });

  test('with indexed photos Cluster Space is generated on request', async () => {
    const { calls } = start({ active: 'clip', indexed: 3 });
    await openVisualize();
    await screen.findByText(/^Active model:/);
    fireEvent.click(await screen.findByRole('button', { name: 'Generate' }));
    await waitFor(() => expect(calls.map((c) => c.name)).toContain('Cluster'));
  });

  test('a newer request replaces the one in flight and Cancel drops it', async () => {
    const { calls, pending } = start();
    await openVisualize();
    fireEvent.click(screen.getByRole('tab', { name: 'Photo Map' }));
    expect(screen.getByRole('heading', { name: 'Generate a view from your library' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    expect(screen.getByText('Calculating…')).toBeTruthy();
    const first = pending.at(-1)!;
    expect(calls.at(-1)).toEqual({
      name: 'PhotoMap',
      args: [{ categories: [], cameras: [], from: '', to: '', tag: '', hotspots: true }],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    first.resolve({ ...emptyMap, geolocated: 99 });
    await waitFor(() => expect(screen.getByRole('button', { name: 'Generate' })).toBeTruthy());
    expect(screen.getByRole('heading', { name: 'Generate a view from your library' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    pending.at(-1)!.resolve(emptyMap);
    expect(await screen.findByRole('heading', { name: 'Not enough data to draw this view' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Rebuild' })).toBeTruthy();
  });

  test('the terrain request carries the chosen axes and resolution', async () => {
    const { calls, pending } = start();
    await openVisualize();
    fireEvent.click(screen.getByRole('tab', { name: 'EXIF Explorer' }));
    fireEvent.change(screen.getByLabelText('X axis'), { target: { value: 'iso' } });
    fireEvent.change(screen.getByLabelText('Resolution'), { target: { value: '25' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    expect(calls.at(-1)).toEqual({ name: 'Terrain', args: ['iso', 'aperture', 25] });
    const flat: Terrain = {
      width: 25,
      height: 20,
      samples: 1,
      peak: 0,
      bins: [],
      heights: [],
      xRange: [0, 0],
      zRange: [0, 0],
      cameras: null,
    };
    pending.at(-1)!.resolve(flat);
    expect(await screen.findByRole('heading', { name: 'Not enough data to draw this view' })).toBeTruthy();
  });
});

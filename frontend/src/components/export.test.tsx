// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, test } from 'vitest';

import { App } from '../App';
import { createApi, type ExportPreview, type Filter, type Page } from '../api';
import type { Bridge } from '../bridge';
import { exportSummary, exportTitle } from './ExportDialog';
import { testPhoto } from '../testing/fixtures';

const MiB = 1024 * 1024;

function preview(p: Partial<ExportPreview>): ExportPreview {
  return { destination: '/home/u/Out/Ondalux Export', total: 2, skipped: 0, bytes: 3 * MiB, folders: { '.': 2 }, ...p };
}

afterEach(cleanup);

describe('what the export confirmation says', () => {
  test.each([
    [
      preview({ total: 1, folders: { '.': 1 } }),
      'Export 1 copy?',
      ['3.0 MiB to /home/u/Out/Ondalux Export. Existing files are never overwritten.'],
      [['Selected folder', 1]],
    ],
    [
      preview({ total: 1234, skipped: 1, bytes: 5.5 * 1024 * MiB, folders: { Beach: 1000, uncategorized: 234 } }),
      'Export 1,234 copies?',
      [
        '5.5 GiB to /home/u/Out/Ondalux Export. Existing files are never overwritten.',
        '1 will be skipped because the originals are unavailable or unreadable.',
      ],
      [
        ['Beach', 1000],
        ['uncategorized', 234],
      ],
    ],
    [
      preview({ total: 0, skipped: 3, bytes: 0, folders: {} }),
      'Export 0 copies?',
      [
        '0.0 MiB to /home/u/Out/Ondalux Export. Existing files are never overwritten.',
        '3 will be skipped because the originals are unavailable or unreadable.',
      ],
      [],
    ],
  ])('%#: %o', (p, title, lines, folders) => {
    expect(exportTitle(p)).toBe(title);
    expect(exportSummary(p)).toEqual({ lines, folders });
  });
});

/** A bridge with a library of TOTAL photos that answers the export operations with ANSWER. */
function fakeBridge(total: number, answer: ExportPreview | null, albums: unknown[] = []) {
  const calls: { name: string; args: unknown[] }[] = [];
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      switch (name) {
        case 'Browse': {
          const f = args[0] as Filter;
          const page: Page = { photos: [], total };
          for (let i = f.offset; i < Math.min(total, f.offset + f.limit); i++) {
            page.photos.push(testPhoto(i));
          }
          return page as T;
        }
        case 'Albums':
          return albums as T;
        case 'Jobs':
        case 'Categories':
        case 'Sources':
          return [] as T;
        case 'LaunchPhoto':
          return '' as T;
        case 'PreviewExport':
          return answer as T;
        case 'CopyExport':
          return {
            id: 'j',
            kind: 'export',
            state: 'running',
            total: 2,
            processed: 0,
            failed: 0,
            detail: '',
            started: 1,
          } as T;
        default:
          throw new Error(`unexpected call ${name}`);
      }
    },
  };
  return { bridge, calls };
}

describe('Export all matches', () => {
  test('previews the current filter with grouping, then copies on confirmation', async () => {
    const fake = fakeBridge(70, preview({ total: 70, folders: { Beach: 70 } }));
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    await screen.findByText('p0.jpg');
    fireEvent.change(screen.getByLabelText('Filter filenames'), { target: { value: 'p' } });
    fireEvent.click(screen.getByRole('button', { name: 'Next page' }));
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.name === 'Browse').at(-1)?.args[0]).toMatchObject({ offset: 60 }),
    );

    fireEvent.click(screen.getByRole('button', { name: 'Export all matches' }));
    const dialog = await screen.findByRole('dialog');
    const previewCall = fake.calls.find((c) => c.name === 'PreviewExport')!;
    expect(previewCall.args).toEqual([expect.objectContaining({ name: 'p', offset: 0, runId: '' }), null, true]);
    expect(within(dialog).getByRole('heading').textContent).toBe('Export 70 copies?');
    expect(within(dialog).getByRole('list', { name: 'Destination folders' }).textContent).toContain('Beach');
    // Focus starts on the safe choice.
    expect(document.activeElement?.textContent).toBe('Cancel');

    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Copy photos' })));
    expect(fake.calls.filter((c) => c.name === 'CopyExport')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test('an album exports without subfolders; a cancelled folder dialog shows nothing', async () => {
    const fake = fakeBridge(3, null, [{ id: 'a1', name: 'Trip', count: 3 }]);
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    fireEvent.click(await screen.findByRole('button', { name: /Trip/ }));
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.name === 'Browse').at(-1)?.args[0]).toMatchObject({ album: 'a1' }),
    );
    await screen.findByText('p0.jpg');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Export all matches' })));
    expect(fake.calls.find((c) => c.name === 'PreviewExport')?.args).toEqual([
      expect.objectContaining({ album: 'a1' }),
      null,
      false,
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  test('nothing to copy: the confirmation cannot start a copy', async () => {
    const fake = fakeBridge(2, preview({ total: 0, skipped: 2, bytes: 0, folders: {} }));
    render(<App api={createApi(fake.bridge)} bridge={fake.bridge} />);
    await screen.findByText('p0.jpg');
    fireEvent.click(screen.getByRole('button', { name: 'Export all matches' }));
    const dialog = await screen.findByRole('dialog');
    expect((within(dialog).getByRole('button', { name: 'Copy photos' }) as HTMLButtonElement).disabled).toBe(true);
    expect(dialog.textContent).toContain('2 will be skipped because the originals are unavailable or unreadable.');
  });
});

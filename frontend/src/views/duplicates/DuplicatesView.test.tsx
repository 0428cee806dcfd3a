// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../../App';
import { createApi, type ComparePhoto, type DuplicateGroup, type Photo } from '../../api';
import type { Bridge } from '../../bridge';
import { modelStatus, testID, testPhoto } from '../../testing/fixtures';

const photo = (i: number): Photo => testPhoto(i, { size: 1024 * (i + 1), metadata: { width: 40 + i, height: 30 } });

const models = modelStatus({ version: '', ready: 4, indexed: 4 });

const groupA: DuplicateGroup = { photos: [testID(1), testID(2)], span: 0.0312, key: 'key-a' };
const groupB: DuplicateGroup = {
  photos: [testID(3), testID(4), testID(5)],
  span: 0.1,
  key: 'key-b',
  review: { action: 'dismiss' },
};

interface Pending {
  args: unknown[];
  resolve: (groups: DuplicateGroup[]) => void;
}

function start({ active = true, failReview = '' } = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const scans: Pending[] = [];
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      switch (name) {
        case 'Duplicates':
          return new Promise<DuplicateGroup[]>((resolve) => scans.push({ args, resolve })) as Promise<T>;
        case 'ComparePhotos': {
          const [a, b] = args[0] as string[];
          const of = (x: string): ComparePhoto => ({
            photo: photo(Number(x.slice(-12))),
            folder: `/pics/${x.slice(-1)}`,
          });
          return [of(a), of(b)] as T;
        }
        case 'ReviewDuplicate':
          if (failReview) throw new Error(failReview);
          return null as T;
        case 'UndoDuplicate':
          return null as T;
        case 'Browse':
          return { photos: [], total: 0 } as T;
        case 'Models':
          return (active ? models : { ...models, active: '' }) as T;
        case 'Categories':
          return [{ id: 'cat', name: 'Beach', query: '', clip: 1, siglip: 1, count: 2, examples: [] }] as T;
        case 'Jobs':
        case 'Albums':
        case 'Sources':
          return [] as T;
        case 'LaunchPhoto':
          return '' as T;
        case 'SaveAlbum':
          return 'album-1' as T;
        case 'Stats':
          return { total: 5, uncategorized: 5 } as T;
        // The folder dialog was cancelled.
        case 'PreviewExport':
          return null as T;
        default:
          throw new Error(`unexpected call ${name}`);
      }
    },
  };
  render(<App api={createApi(bridge)} bridge={bridge} />);
  return { calls, scans };
}

async function openDuplicates() {
  fireEvent.click(within(screen.getByRole('navigation', { name: 'Main' })).getByRole('button', { name: 'Duplicates' }));
  await screen.findByRole('heading', { name: 'Duplicates', level: 1 });
}

async function scanned(fake: ReturnType<typeof start>, groups: DuplicateGroup[]) {
  fireEvent.click(screen.getByRole('button', { name: 'Find similar photos' }));
  await waitFor(() => expect(fake.scans.length).toBeGreaterThan(0));
  await act(async () => fake.scans[fake.scans.length - 1].resolve(groups));
  await screen.findByText(/^Scan completed\./);
}

const rows = () => screen.queryAllByRole('listitem').filter((el) => el.hasAttribute('data-group-row'));

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('the duplicates view', () => {
  test('without a model there is nothing to scan', async () => {
    start({ active: false });
    await openDuplicates();
    await screen.findByText('Install a model and index your photos before comparing them.');
    expect((screen.getByRole('button', { name: 'Find similar photos' }) as HTMLButtonElement).disabled).toBe(true);
  });

  test('a scan sends only the scope and the remembered preset; an answer overtaken by a newer scan or a cancel is dropped', async () => {
    const fake = start();
    await openDuplicates();
    await screen.findByText('Choose how close a match you want, then start a review.');
    fireEvent.change(screen.getByLabelText('Similarity'), { target: { value: '0.18' } });
    expect(localStorage.getItem('ondalux-duplicate-sensitivity')).toBe('0.18');
    await waitFor(() => expect(screen.getByRole('option', { name: 'Beach' })).toBeTruthy());
    fireEvent.change(screen.getByLabelText('Scope'), { target: { value: 'cat' } });

    fireEvent.click(screen.getByRole('button', { name: 'Find similar photos' }));
    await screen.findByText('Scanning indexed photos…');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel scan' }));
    await screen.findByText('Scan cancelled.');
    fireEvent.click(screen.getByRole('button', { name: 'Find similar photos' }));
    await waitFor(() => expect(fake.scans.length).toBe(2));
    expect(fake.scans.map((s) => s.args)).toEqual([
      [{ category: 'cat' }, 0.18],
      [{ category: 'cat' }, 0.18],
    ]);
    await act(async () => fake.scans[1].resolve([groupA]));
    await act(async () => fake.scans[0].resolve([groupA, groupB]));
    expect(screen.getByText('Scan completed. 1 duplicate group found.')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'To review (1)' })).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'Reviewed (0)' })).toBeTruthy();
    expect(rows()).toHaveLength(1);
    expect(within(rows()[0]).getByText('Distance span 0.031')).toBeTruthy();
    expect(await within(rows()[0]).findByText('p1.jpg')).toBeTruthy();
    expect(within(rows()[0]).getByText('2.0 KiB · 41 × 30')).toBeTruthy();
    expect(within(rows()[0]).getByText('/pics/2')).toBeTruthy();
  });

  test('keeping a photo in the comparison, then undoing it', async () => {
    const fake = start();
    await openDuplicates();
    await scanned(fake, [groupA, groupB]);
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Compare' }));
    const dialog = await screen.findByRole('dialog', { name: 'Reviewing 2 photos' });
    await within(dialog).findByRole('figure', { name: 'Right photo' });
    expect(within(dialog).getByText('Keep records your preference without deleting files.')).toBeTruthy();
    const diffs = within(dialog).getByLabelText('Differences');
    expect(within(diffs).getByRole('row', { name: 'Size 2.0 KiB 3.0 KiB' })).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText('Zoom'), { target: { value: '200' } });
    expect(within(dialog).getByTestId('zoom-value').textContent).toBe('200%');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Fit both photos' }));
    expect(within(dialog).getByTestId('zoom-value').textContent).toBe('Fit');

    fireEvent.click(within(dialog).getByRole('button', { name: 'Keep right photo' }));
    await screen.findByText('Keeper saved. Original files are unchanged.');
    expect(fake.calls.filter((c) => c.name === 'ReviewDuplicate').map((c) => c.args)).toEqual([
      ['key-a', [testID(1), testID(2)], 'keep', testID(2)],
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('tab', { name: 'To review (0)' })).toBeTruthy();
    screen.getByText('No groups to review');

    fireEvent.click(screen.getByRole('tab', { name: 'Reviewed (2)' }));
    expect(rows()).toHaveLength(2);
    expect(within(rows()[0]).getByText('Keeper saved')).toBeTruthy();
    expect(within(rows()[1]).getByText('Dismissed')).toBeTruthy();
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Undo review' }));
    await screen.findByText('Review undone. Original files are unchanged.');
    expect(fake.calls.filter((c) => c.name === 'UndoDuplicate').map((c) => c.args)).toEqual([['key-a']]);
    expect(screen.getByRole('tab', { name: 'To review (1)' })).toBeTruthy();
  });

  test("a keeper's group gathers its other photos into a named album or an export, never the keeper", async () => {
    const fake = start();
    await openDuplicates();
    const group: DuplicateGroup = { photos: [testID(3), testID(4), testID(5)], span: 0.1, key: 'key-c' };
    await scanned(fake, [group]);
    expect(screen.queryByRole('group', { name: 'The other photos of this group' })).toBeNull();
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Compare' }));
    const dialog = await screen.findByRole('dialog', { name: 'Reviewing 3 photos' });
    await within(dialog).findByRole('figure', { name: 'Right photo' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Keep right photo' }));
    await screen.findByText('Keeper saved. Original files are unchanged.');

    const [collect] = screen.getAllByRole('group', { name: 'The other photos of this group' });
    screen.getByText('Gather the other 2 photos of this group to look at again or remove yourself.');
    fireEvent.click(within(collect).getByRole('button', { name: 'Add others to album…' }));
    const naming = await screen.findByRole('dialog', { name: 'Add the other 2 photos to an album' });
    const name = within(naming).getByLabelText('Name') as HTMLInputElement;
    expect(name.value).toBe('Duplicates to review');
    fireEvent.change(name, { target: { value: '  Check later ' } });
    fireEvent.click(within(naming).getByRole('button', { name: 'Save' }));
    await screen.findByText('2 photos added to the album Check later. Original files are unchanged.');
    const saved = fake.calls.filter((c) => c.name === 'SaveAlbum').map((c) => [c.args[0], c.args[2]]);
    expect(saved).toEqual([['Check later', [testID(3), testID(5)]]]);

    fireEvent.click(within(collect).getByRole('button', { name: 'Export others…' }));
    await waitFor(() => expect(fake.calls.some((c) => c.name === 'PreviewExport')).toBe(true));
    const preview = fake.calls.find((c) => c.name === 'PreviewExport')!.args;
    expect([preview[1], preview[2]]).toEqual([[testID(3), testID(5)], false]);
    expect(fake.calls.some((c) => c.name === 'CopyExport')).toBe(false);

    // The reviewed row offers the same, until the review is undone.
    fireEvent.click(screen.getByRole('tab', { name: 'Reviewed (1)' }));
    expect(within(rows()[0]).getByRole('button', { name: 'Add others to album…' })).toBeTruthy();
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Undo review' }));
    await screen.findByText('Review undone. Original files are unchanged.');
    expect(screen.queryByRole('group', { name: 'The other photos of this group' })).toBeNull();
  });

  test('the pickers of a larger group name its photos by their files', async () => {
    const fake = start();
    await openDuplicates();
    await scanned(fake, [{ photos: [testID(3), testID(4), testID(5)], span: 0.1, key: 'key-c' }]);
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Compare' }));
    const dialog = await screen.findByRole('dialog', { name: 'Reviewing 3 photos' });
    for (const side of ['Left photo', 'Right photo']) {
      const picker = within(dialog).getByRole('combobox', { name: side });
      await waitFor(() =>
        expect(
          within(picker)
            .getAllByRole('option')
            .map((o) => o.textContent),
        ).toEqual(['p3.jpg', 'p4.jpg', 'p5.jpg']),
      );
    }
    expect((within(dialog).getByRole('combobox', { name: 'Right photo' }) as HTMLSelectElement).value).toBe(testID(4));
  });

  test('a refused decision shows its message and leaves the group to review', async () => {
    const fake = start({ failReview: 'the photos changed; scan for duplicates again' });
    await openDuplicates();
    await scanned(fake, [groupA]);
    fireEvent.click(within(rows()[0]).getByRole('button', { name: 'Compare' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Dismiss group' }));
    expect((await screen.findByTestId('notice-error')).textContent).toContain(
      'the photos changed; scan for duplicates again',
    );
    expect(screen.getByRole('tab', { name: 'To review (1)' })).toBeTruthy();
  });

  test('arrow keys move between groups, Enter compares and Escape closes', async () => {
    const fake = start();
    const many = Array.from({ length: 20 }, (_, i): DuplicateGroup => ({
      photos: [testID(2 * i), testID(2 * i + 1)],
      span: 0,
      key: `k${i}`,
    }));
    await openDuplicates();
    await scanned(fake, many);
    // Eighteen to a page.
    expect(rows()).toHaveLength(18);
    rows()[0].focus();
    fireEvent.keyDown(rows()[0], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(rows()[1]);
    fireEvent.keyDown(rows()[1], { key: 'End' });
    expect(document.activeElement).toBe(rows()[17]);
    fireEvent.keyDown(rows()[17], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(rows()[17]);
    fireEvent.keyDown(rows()[17], { key: 'ArrowUp' });
    expect(document.activeElement).toBe(rows()[16]);
    fireEvent.keyDown(rows()[16], { key: 'Enter' });
    const dialog = await screen.findByRole('dialog', { name: 'Reviewing 2 photos' });
    expect((await within(dialog).findAllByText('p32.jpg')).length).toBeGreaterThan(0);
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(rows()).toHaveLength(2);
    expect(screen.getByText('Page 2 of 2')).toBeTruthy();
  });
});

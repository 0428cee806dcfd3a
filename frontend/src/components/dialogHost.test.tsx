// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, expect, test } from 'vitest';

import { EVENTS_CONNECTED, type Bridge, type DialogRequest, type InPageDialogs } from '../bridge';
import { DialogHost } from './DialogHost';

afterEach(cleanup);

test('a dialog asked for before the event stream opened shows once the stream connects', async () => {
  const listeners = new Map<string, Set<() => void>>();
  const bridge = {
    mode: 'browser',
    on(event: string, listener: () => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(listener);
      return () => listeners.get(event)!.delete(listener);
    },
  } as unknown as Bridge;
  const emit = (event: string) => listeners.get(event)?.forEach((l) => l());
  let waiting: DialogRequest[] = [];
  const dialogs: InPageDialogs = {
    pending: async () => waiting,
    answer: async () => undefined,
    list: async () => [],
  };
  render(<DialogHost bridge={bridge} dialogs={dialogs} />);
  await act(async () => undefined);
  expect(screen.queryByRole('dialog')).toBeNull();
  // The operation asks while the stream is away: its "dialog" event reaches nobody.
  waiting = [
    {
      id: 'd1',
      kind: 'folder',
      title: 'Choose a folder to add',
      filters: [],
      defaultName: '',
      defaultDirectory: '/home/u',
      canCreateFolders: false,
    },
  ];
  await act(async () => emit(EVENTS_CONNECTED));
  expect(await screen.findByRole('dialog', { name: 'Choose a folder to add' })).toBeTruthy();
});

// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';

import { App } from '../../App';
import { createApi, type DesktopSearch } from '../../api';
import type { Bridge } from '../../bridge';

const INTRO = 'Show matching photo names in GNOME Search or KDE KRunner. Selecting a result opens Ondalux.';

/** The app over a service whose desktop search starts as STATUS; SET answers SetDesktopSearch. */
function start(status: DesktopSearch, set: (enabled: boolean, s: DesktopSearch) => void = () => undefined) {
  const calls: { name: string; args: unknown[] }[] = [];
  const current = { ...status };
  const bridge: Bridge = {
    mode: 'window',
    on: () => () => undefined,
    async call<T>(name: string, args: unknown[] = []): Promise<T> {
      calls.push({ name, args });
      if (name === 'SetDesktopSearch') {
        set(args[0] as boolean, current);
        return null as T;
      }
      const answers: Record<string, unknown> = {
        Browse: { photos: [], total: 0 },
        Jobs: [],
        Categories: [],
        Albums: [],
        Sources: [],
        LaunchPhoto: '',
        DesktopSearch: { ...current },
      };
      if (!(name in answers)) throw new Error(`unexpected call ${name}`);
      return answers[name] as T;
    },
  };
  render(<App api={createApi(bridge)} bridge={bridge} />);
  return calls;
}

async function openSettings() {
  fireEvent.click(within(screen.getByRole('navigation', { name: 'Main' })).getByRole('button', { name: 'Settings' }));
  await screen.findByRole('heading', { name: 'About Ondalux' });
}

const section = () => screen.findByRole('region', { name: 'Desktop search' });
const box = async () =>
  within(await section()).getByRole<HTMLInputElement>('checkbox', { name: 'Enable desktop search' });

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('desktop search settings', () => {
  test.each([
    { name: 'unavailable in this session', status: { available: false, enabled: false } },
    { name: 'unavailable even though once enabled', status: { available: false, enabled: true } },
  ])('the section stays hidden when $name', async ({ status }) => {
    const calls = start(status);
    await openSettings();
    await waitFor(() => expect(calls.some((c) => c.name === 'DesktopSearch')).toBe(true));
    expect(screen.queryByRole('heading', { name: 'Desktop search' })).toBeNull();
    expect(calls.some((c) => c.name === 'SetDesktopSearch')).toBe(false);
  });

  test('shows the state and switches it on and off', async () => {
    const calls = start({ available: true, enabled: false }, (enabled, s) => {
      s.enabled = enabled;
    });
    await openSettings();
    expect(within(await section()).getByText(INTRO)).toBeTruthy();
    expect((await box()).checked).toBe(false);
    fireEvent.click(await box());
    await waitFor(async () => expect((await box()).checked).toBe(true));
    fireEvent.click(await box());
    await waitFor(async () => expect((await box()).checked).toBe(false));
    expect(calls.filter((c) => c.name === 'SetDesktopSearch').map((c) => c.args)).toEqual([[true], [false]]);
  });

  test.each([
    {
      name: 'a refused start leaves it off',
      from: false,
      message: 'system search is available in a Linux desktop session',
      stored: false,
    },
    {
      name: 'a failed removal still shows it off',
      from: true,
      message: 'remove /home/u/.local/share/krunner/dbusplugins/ondalux.desktop: Is a directory',
      stored: false,
    },
  ])('$name, with the message unchanged', async ({ from, message, stored }) => {
    start({ available: true, enabled: from }, (_enabled, s) => {
      s.enabled = stored;
      throw new Error(message);
    });
    await openSettings();
    expect((await box()).checked).toBe(from);
    fireEvent.click(await box());
    expect(await screen.findByText(message)).toBeTruthy();
    await waitFor(async () => expect((await box()).checked).toBe(stored));
  });
});

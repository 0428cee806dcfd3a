// Typed access to the `Library` operations the page uses.

import { bridge as defaultBridge, type Bridge } from './bridge';

export type JobState = 'running' | 'completed' | 'partial' | 'failed' | 'cancelled' | 'interrupted';

export interface Job {
  id: string;
  kind: string;
  state: JobState;
  total: number;
  processed: number;
  failed: number;
  detail: string;
  started: number;
  ended?: number;
}

export function createApi(bridge: Bridge) {
  return {
    /** The 20 newest jobs, newest first; the first is the current one. */
    jobs: () => bridge.call<Job[]>('Jobs'),
    /** Cancels the running job, whatever it is. */
    cancel: () => bridge.call<null>('Cancel'),
    /** A photo id handed over by a launch address, or empty text. */
    launchPhoto: () => bridge.call<string>('LaunchPhoto'),
    saveNotices: () => bridge.call<null>('SaveNotices'),
    backup: () => bridge.call<null>('Backup'),
  };
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi(defaultBridge);

// What one poll of `Jobs` means for the page: the job notice, whether to refresh, and the list
// itself, which only the parts that show jobs read.

import type { Job } from '../api';
import { jobNotice } from '../format';

export interface Seen {
  id: string;
  state: string;
}

export interface Transition {
  /** The new job notice: text to show, '' to clear it, undefined to leave it. */
  notice?: string;
  fullRefresh: boolean;
  seen: Seen | null;
}

/** Compares the newest job of this poll with the one SEEN last time; FIRST is the first poll. */
export function jobTransition(seen: Seen | null, job: Job | undefined, first: boolean): Transition {
  if (!job) return { fullRefresh: false, seen };
  if (seen && seen.id === job.id && seen.state === job.state) return { fullRefresh: false, seen };
  const next = { id: job.id, state: job.state };
  if (job.state === 'running') return { notice: '', fullRefresh: false, seen: next };
  return { notice: first ? undefined : jobNotice(job), fullRefresh: true, seen: next };
}

/** Hands out request numbers; only the answer to the newest request counts. */
export class Latest {
  private n = 0;
  /** Starts a request; the returned function tells whether it is still the newest. */
  begin(): () => boolean {
    const mine = ++this.n;
    return () => mine === this.n;
  }
  /** Makes every request in flight stale. */
  cancel(): void {
    this.n++;
  }
}

/** The newest jobs of the last poll. The poll writes here instead of into the shell's state, so
 *  that only what shows jobs (through `useJobs`) renders again each second. */
export class JobStore {
  private jobs: Job[] = [];
  private listeners = new Set<() => void>();

  get = (): Job[] => this.jobs;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Replaces the list; an answer equal to the last one changes nothing. */
  set(jobs: Job[]): void {
    if (JSON.stringify(jobs) === JSON.stringify(this.jobs)) return;
    this.jobs = jobs;
    for (const listener of this.listeners) listener();
  }
}

/** Whether the newest job is running. */
export const isRunning = (jobs: Job[]) => jobs[0]?.state === 'running';

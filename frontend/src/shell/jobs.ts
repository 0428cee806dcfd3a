// What one poll of `Jobs` means for the page: the job notice and whether to refresh.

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

// What the Categorize view keeps and how it words a run: the staged picks, the run shown last
// and the worker count, the run states, the progress line.

import type { CategorizePick, CategorizeReport } from '../../api';
import { formatCount, formatNumber } from '../../format';
import { readItem, sessionStore, writeItem } from '../../storage';

export const WORKER_CHOICES = [1, 2, 4, 8];
export const WORKERS_KEY = 'ondalux-preparation-workers';
export const ISSUE_PAGE = 40;

export const decodeWorkers = (text: string | null) => {
  const n = Number(text);
  return WORKER_CHOICES.includes(n) ? n : 2;
};

// The staged picks and the run shown last outlive the view (the service keeps the picks for as
// long as it runs), so they are kept for the page's session.
const PICKS_KEY = 'ondalux-categorize-picks';
const RUN_KEY = 'ondalux-categorize-run';

export function loadPicks(): CategorizePick[] {
  try {
    const list = JSON.parse(readItem(sessionStore(), PICKS_KEY) ?? '[]');
    return Array.isArray(list) ? (list as CategorizePick[]) : [];
  } catch {
    return [];
  }
}

export const savePicks = (picks: CategorizePick[]) => writeItem(sessionStore(), PICKS_KEY, JSON.stringify(picks));
export const lastRun = () => readItem(sessionStore(), RUN_KEY) ?? '';
export const rememberRun = (id: string) => writeItem(sessionStore(), RUN_KEY, id);

const stateLabels: Record<string, string> = {
  running: 'Categorizing',
  completed: 'Completed',
  partial: 'Completed with issues',
  failed: 'Stopped with an error',
  cancelled: 'Cancelled',
  interrupted: 'Interrupted',
};

export function runStateLabel(state: string): string {
  return stateLabels[state] ?? 'Results';
}

/** "N folders and M photos", either part left out when 0, unless the pick has a label. */
export function pickLabel(p: CategorizePick): string {
  if (p.label) return p.label;
  const parts: string[] = [];
  if (p.folders) parts.push(formatCount(p.folders, 'folder'));
  if (p.files) parts.push(formatCount(p.files, 'photo'));
  return parts.join(' and ');
}

/** STATE: PROCESSED of TOTAL photos processed, with the unfinished count when any remain. */
export function progressLine(report: CategorizeReport): string {
  const { job, counts } = report;
  let line = `${runStateLabel(job.state)}: ${formatNumber(job.processed)} of ${formatCount(job.total, 'photo')} processed`;
  if (counts.pending > 0) line += ` · ${formatNumber(counts.pending)} unfinished`;
  return line;
}

export function ruleLine(model: string, n: number) {
  return `${model} · ${formatCount(n, 'category rule')}`;
}

// How sizes, counts, times, numbers and job outcomes read on screen.

import type { Job } from './api';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

/** BYTES in GiB with one decimal above 1 GiB, else in MiB with one decimal. */
export function formatSize(bytes: number): string {
  return bytes > GiB ? `${(bytes / GiB).toFixed(1)} GiB` : `${(bytes / MiB).toFixed(1)} MiB`;
}

/** N with the locale's digit grouping. */
export function formatNumber(n: number, locale?: string): string {
  return n.toLocaleString(locale);
}

/**
 * The English plural of NOUN, or of its last word: "match" reads "matches", "category"
 * "categories", "copy" "copies", "photo" "photos".
 */
export function pluralOf(noun: string): string {
  if (/(s|x|z|ch|sh)$/i.test(noun)) return `${noun}es`;
  if (/[^aeiou]y$/i.test(noun)) return `${noun.slice(0, -1)}ies`;
  return `${noun}s`;
}

/** N with the locale's grouping and NOUN, in the plural (PLURAL when given) unless N is 1. */
export function formatCount(n: number, noun: string, locale?: string, plural?: string): string {
  return `${formatNumber(n, locale)} ${n === 1 ? noun : (plural ?? pluralOf(noun))}`;
}

/** A time in milliseconds since the epoch, as the locale's medium date and short time. */
export function formatTime(ms: number, locale?: string): string {
  return new Date(ms).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

/** A camel-case key as words: "exposureTime" reads "Exposure time", "gpsLatitude" "Gps latitude". */
export function labelOf(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .split(/[\s_]+/)
    .filter(Boolean);
  if (words.length === 0) return key;
  return words
    .map((w, i) => (i === 0 ? w.charAt(0).toUpperCase() + w.slice(1) : /^[A-Z0-9]+$/.test(w) ? w : w.toLowerCase()))
    .join(' ');
}

/** A metadata value for display: numbers to seven significant digits. */
export function formatValue(value: unknown): string {
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return String(value);
    return String(Number(value.toPrecision(7)));
  }
  if (typeof value === 'boolean') return value ? 'Yes' : 'No';
  if (value === null || value === undefined) return '—';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

const kindLabels: Record<string, string> = {
  export: 'Copy export',
  index: 'Indexing',
  import: 'Import',
  categorize: 'Categorization',
  tags: 'Tagging',
  'model-download': 'Model download',
  model: 'Model',
};

const stateLabels: Record<string, string> = {
  completed: 'completed',
  partial: 'completed with issues',
  failed: 'failed',
  cancelled: 'cancelled',
  interrupted: 'interrupted',
};

export function kindLabel(kind: string): string {
  return kindLabels[kind] ?? kind;
}

export function stateLabel(state: string): string {
  return stateLabels[state] ?? state;
}

/** The one-sentence outcome of a finished JOB. */
export function jobNotice(job: Job): string {
  let text = `${kindLabel(job.kind)} ${stateLabel(job.state)}`;
  // Model jobs count nothing a user would read: their detail says what became of the model.
  if (job.kind !== 'model-download' && job.kind !== 'model') {
    text += ` (${formatNumber(job.processed)} processed, ${formatCount(job.failed, 'issue')})`;
  }
  text += '.';
  if (job.detail) text += ` ${job.detail}`;
  return text;
}

/** The job bar's text: the detail (or "Preparing…") and, with a known total, the counter. */
export function jobProgress(job: Job): string {
  let text = job.detail || 'Preparing…';
  if (job.total !== 0) text += ` · ${formatNumber(job.processed)} / ${formatNumber(job.total)}`;
  return text;
}

/** The rows a page shows, 1-based, and whether there are pages either side. */
export function pageRange(offset: number, total: number, limit: number) {
  const first = total === 0 ? 0 : Math.min(offset, total - 1) + 1;
  const last = Math.min(offset + limit, total);
  return { first, last, previous: offset > 0, next: offset + limit < total };
}

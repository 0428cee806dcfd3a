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

// Camera values as photographers read them.

/** One decimal at most, without a trailing ".0": 7.1 reads "7.1", 8 "8", 4.25 "4.3". */
function oneDecimal(n: number): string {
  return String(Number(n.toFixed(1)));
}

/**
 * An exposure time in seconds: up to a quarter of a second as the fraction cameras show
 * ("1/160 s", "1/4 s"), longer ones in seconds ("0.5 s", "2 s", "1.3 s").
 */
export function formatExposure(seconds: number): string {
  if (seconds > 0 && seconds <= 0.25 + 1e-9) return `1/${Math.round(1 / seconds)} s`;
  return `${oneDecimal(seconds)} s`;
}

/** An f-number: "f/7.1", "f/8". */
export function formatAperture(fNumber: number): string {
  return `f/${oneDecimal(fNumber)}`;
}

/** A focal length in millimetres: "135 mm", "4.3 mm". */
export function formatFocalLength(mm: number): string {
  return `${oneDecimal(mm)} mm`;
}

/** Whether the flash fired, as words. */
export function formatFlash(fired: boolean): string {
  return fired ? 'Fired' : 'Did not fire';
}

/** The EXIF white-balance value: 0 "Auto", 1 "Manual"; another value as its number. */
export function formatWhiteBalance(value: number): string {
  return value === 0 ? 'Auto' : value === 1 ? 'Manual' : String(value);
}

/** Camera settings on one line: "1/160 s · f/7.1 · 135 mm · ISO 100", with what is known. */
export function cameraSettings(m: { exposure?: unknown; aperture?: unknown; focalLength?: unknown; iso?: unknown }) {
  const parts: string[] = [];
  const number = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;
  if (number(m.exposure)) parts.push(formatExposure(m.exposure));
  if (number(m.aperture)) parts.push(formatAperture(m.aperture));
  if (number(m.focalLength)) parts.push(formatFocalLength(m.focalLength));
  if (number(m.iso)) parts.push(`ISO ${Math.round(m.iso)}`);
  return parts.join(' · ');
}

const capturedForm = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/;
const offsetForm = /^[+-]\d{2}:\d{2}$/;

/**
 * A capture time as the camera wrote it (wall-clock time, "2021-07-04T18:30:05") in the
 * locale's medium date and time, followed by the camera's offset ("UTC+02:00") when it gave
 * one. The time is shown as written, never moved into the viewer's own time zone.
 */
export function formatCaptured(captured: string, offset?: string, locale?: string): string {
  const m = capturedForm.exec(captured);
  if (!m) return captured;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const at = new Date(Date.UTC(y, mo - 1, d, h, mi, s));
  if (Number.isNaN(at.getTime())) return captured;
  // Years below 100 would otherwise be read as 19xx.
  at.setUTCFullYear(y);
  const text = at.toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'medium', timeZone: 'UTC' });
  return offset && offsetForm.test(offset) ? `${text} (UTC${offset})` : text;
}

/** A position in degrees: "38.72230° N, 9.13930° W". */
export function formatPosition(latitude: number, longitude: number): string {
  const part = (v: number, positive: string, negative: string) =>
    `${Math.abs(v).toFixed(5)}° ${v < 0 ? negative : positive}`;
  return `${part(latitude, 'N', 'S')}, ${part(longitude, 'E', 'W')}`;
}

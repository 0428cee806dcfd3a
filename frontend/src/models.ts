// What the model status means for the page: the active model's name, download sizes and free
// space, and what the model set-up banner says.

import type { DownloadProgress, Job, ModelStatus } from './api';
import { formatCount, formatNumber, formatSize } from './format';

/** Display name of the active model, or '' with none. */
export function activeModelName(status: ModelStatus | null): string {
  if (!status?.active) return '';
  return status.models.find((m) => m.id === status.active)?.name ?? status.active;
}

/** The display name of model id KIND, or the id itself for a model this build does not list. */
export function modelName(status: ModelStatus, kind: string): string {
  return status.models.find((m) => m.id === kind)?.name ?? kind;
}

/** Too little free space to finish the download and the installation. */
export function spaceShort(p: DownloadProgress | undefined): boolean {
  return p !== undefined && p.required > p.available;
}

/** "X saved of Y." once part of it is here, else "Y download.". */
export function downloadSize(p: DownloadProgress): string {
  if (p.received > 0 && p.received < p.bytes) return `${formatSize(p.received)} saved of ${formatSize(p.bytes)}.`;
  return `${formatSize(p.bytes)} download.`;
}

export function freeSpace(p: DownloadProgress): string {
  return `Needs ${formatSize(p.required)} free · ${formatSize(p.available)} available.`;
}

/** Whether model ID can be downloaded by this build now (trust key and address present). */
export function canDownload(status: ModelStatus, id: string): boolean {
  return status.configured && status.downloadable.includes(id);
}

/** "Resume download" once a partial file holds something, else "Download". */
export function resumesDownload(p: DownloadProgress | undefined): boolean {
  return p !== undefined && p.received > 0;
}

export interface SetupBanner {
  title: string;
  text: string;
  /** Download size and free space, when a download is offered. */
  size?: string;
  space?: string;
  /** The detail of the last model download or index job, when it failed. */
  failure?: string;
  action: 'index' | 'download' | 'resume' | null;
  /** Free space is too short to download. */
  blocked: boolean;
}

/** The model set-up banner for STATUS and JOBS (newest first), or null when it has nothing to say. */
export function setupBanner(status: ModelStatus | null, jobs: Job[]): SetupBanner | null {
  if (!status || status.ready === 0) return null;
  const active = status.active !== '';
  if (active && status.indexed >= status.ready) return null;
  const last = jobs.find((j) => j.kind === 'model-download' || j.kind === 'index');
  const failure = last?.state === 'failed' && last.detail ? last.detail : undefined;
  if (active) {
    return {
      title: 'Index photos for semantic search',
      text: `${formatCount(status.indexed, 'photo')} indexed out of ${formatNumber(status.ready)}. Index the rest to find them by description or example image.`,
      failure,
      action: 'index',
      blocked: false,
    };
  }
  const banner: SetupBanner = {
    title: 'Set up semantic search',
    text: 'Install CLIP once to categorize and search these photos. Image analysis runs on your device.',
    failure,
    action: null,
    blocked: false,
  };
  const progress = status.downloads.clip;
  if (progress) {
    banner.size = downloadSize(progress);
    banner.space = freeSpace(progress);
  }
  if (canDownload(status, 'clip')) {
    banner.action = resumesDownload(progress) ? 'resume' : 'download';
    banner.blocked = spaceShort(progress);
  }
  return banner;
}

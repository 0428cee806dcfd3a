// What the model status means for the page: the active model's name, download sizes and free
// space, and what the model set-up banner says.

import type { DownloadProgress, InstalledModel, Job, ModelStatus } from './api';
import { formatCount, formatNumber, formatSize } from './format';

/** What the generated colour packs of development builds are called wherever a pack is named. */
export const DEMO_NAME = 'Demo colour model';

/** Whether pack PACKID is a generated colour pack (signed with the development key). */
export function isDemoPack(status: ModelStatus, packId: string): boolean {
  return packId !== '' && status.demo.includes(packId);
}

/** Whether the active pack is a generated colour pack. */
export function demoActive(status: ModelStatus | null): boolean {
  return status !== null && status.active !== '' && isDemoPack(status, status.pack);
}

/** Display name of the active model, or '' with none. */
export function activeModelName(status: ModelStatus | null): string {
  if (!status?.active) return '';
  if (demoActive(status)) return DEMO_NAME;
  return status.models.find((m) => m.id === status.active)?.name ?? status.active;
}

/** The name an installed pack goes by: the demo's name, else its model's. */
export function packName(status: ModelStatus, pack: InstalledModel): string {
  return isDemoPack(status, pack.id) ? DEMO_NAME : modelName(status, pack.kind);
}

/**
 * The job notice NOTICE of JOB. A model job that made a pack active ends "Model ready: NAME" with
 * the model's name; the demo pack goes by its own name there too.
 */
export function modelJobNotice(notice: string, job: Job | undefined, status: ModelStatus | null): string {
  if (!notice || !job || job.state !== 'completed' || (job.kind !== 'model' && job.kind !== 'model-download'))
    return notice;
  if (!status || !demoActive(status)) return notice;
  const name = status.models.find((m) => m.id === status.active)?.name;
  return name ? notice.replace(`Model ready: ${name}`, `Model ready: ${DEMO_NAME}`) : notice;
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
  /** Said while the demo pack is active: it is no real model. */
  demo?: string;
  action: 'index' | 'download' | 'resume' | null;
  /** Free space is too short to download. */
  blocked: boolean;
}

/** The model set-up banner for STATUS and JOBS (newest first), or null when it has nothing to say. */
export function setupBanner(status: ModelStatus | null, jobs: Job[]): SetupBanner | null {
  if (!status || status.ready === 0) return null;
  // The demo pack counts as no model: the banner offers the real ones.
  const demo = demoActive(status);
  const active = status.active !== '' && !demo;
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
  if (demo) banner.demo = 'The demo colour model is active; it does not recognise real scenes.';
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

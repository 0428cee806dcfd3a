// Export to folders: the one entry every export button uses (preview, then confirmation) and
// what the confirmation shows of a preview.

import type { ExportPreview, Filter } from '../api';
import { formatCount, formatNumber, formatSize } from '../format';
import type { Shell } from '../shell/context';

/** What PreviewExport is asked for: the selection, an optional list of its ids, and whether
 *  each category gets its own subfolder. A run's photos are a filter with its run id. */
export interface ExportRequest {
  filter: Filter;
  ids: string[] | null;
  group: boolean;
}

/** The export of a run's photos that can be copied: the filter holds only the run and the
 *  outcome "exportable", one subfolder per category. */
export function runExport(runId: string): ExportRequest {
  return {
    filter: {
      category: '',
      album: '',
      name: '',
      tags: [],
      allTags: false,
      sort: 'recent',
      offset: 0,
      limit: 0,
      runId,
      outcome: 'exportable',
      runCategory: '',
    },
    ids: null,
    group: true,
  };
}

export function exportTitle(preview: ExportPreview): string {
  return `Export ${formatCount(preview.total, 'copy')}?`;
}

/** The confirmation's text lines, then one [label, count] per destination folder. */
export function exportSummary(preview: ExportPreview): { lines: string[]; folders: [string, number][] } {
  const lines = [`${formatSize(preview.bytes)} to ${preview.destination}. Existing files are never overwritten.`];
  if (preview.skipped > 0) {
    lines.push(`${formatNumber(preview.skipped)} will be skipped because the originals are unavailable or unreadable.`);
  }
  const folders = Object.entries(preview.folders).map(([name, count]): [string, number] => [
    name === '.' ? 'Selected folder' : name,
    count,
  ]);
  return { lines, folders };
}

/** Asks for the destination and shows the preview for confirmation; "Copy photos" starts the
 *  copy job. A cancelled folder dialog does nothing. */
export async function startExport(shell: Shell, request: ExportRequest): Promise<void> {
  let preview: ExportPreview | null = null;
  const ok = await shell.act(async () => {
    preview = await shell.api.previewExport(request.filter, request.ids, request.group);
  });
  if (!ok || !preview) return;
  shell.confirm({
    kind: 'export',
    preview,
    confirm: async () => {
      await shell.work(shell.api.copyExport);
    },
  });
}

export function ExportSummary({ preview }: { preview: ExportPreview }) {
  const { lines, folders } = exportSummary(preview);
  return (
    <>
      {lines.map((line) => (
        <p key={line} className="dialog-text">
          {line}
        </p>
      ))}
      {folders.length > 0 && (
        <ul className="dialog-text export-folders" aria-label="Destination folders">
          {folders.map(([label, count]) => (
            <li key={label}>
              {label} <span className="muted tabular">{formatNumber(count)}</span>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

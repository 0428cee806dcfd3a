// The failed or skipped photos of a run, forty at a time.

import { useEffect, useState } from 'react';

import type { Api, RunIssue } from '../../api';
import { messageOf } from '../../errors';
import { useActions, useShell } from '../../shell/context';
import { ISSUE_PAGE } from './categorize';

export function Issues({
  api,
  runId,
  kind,
  onClose,
}: {
  api: Api;
  runId: string;
  kind: 'failed' | 'skipped';
  onClose: () => void;
}) {
  const shell = useShell();
  // The list is asked for again only when what it shows changes, never because the shell did.
  const { setStatus } = useActions();
  const [offset, setOffset] = useState(0);
  const [issues, setIssues] = useState<RunIssue[] | null>(null);
  useEffect(() => {
    let live = true;
    setIssues(null);
    api.categorizeIssues(runId, kind, offset).then(
      (list) => live && setIssues(list),
      (e) => live && setStatus(messageOf(e)),
    );
    return () => {
      live = false;
    };
  }, [api, runId, kind, offset, setStatus]);

  const openPhoto = async (issue: RunIssue) => {
    const page = await api.browse({
      ...shell.filter(),
      runId,
      outcome: kind,
      name: issue.name,
      category: '',
      album: '',
      tags: [],
      offset: 0,
      limit: 60,
      runCategory: '',
    });
    const index = page.photos.findIndex((p) => p.id === issue.photoId);
    if (index >= 0)
      shell.openViewer({ photos: page.photos, offset: 0, total: page.photos.length, limit: page.photos.length }, index);
  };

  return (
    <section className="issues" aria-label="Photos with issues">
      <div className="toolbar">
        <h3>Photos with issues</h3>
        <button type="button" className="button quiet small" onClick={onClose}>
          Close issues
        </button>
      </div>
      {issues === null ? (
        <p className="loading">Loading issues…</p>
      ) : issues.length === 0 ? (
        <p>No photos with this issue.</p>
      ) : (
        <ul className="issue-list">
          {issues.map((i, n) => (
            <li key={`${offset}-${n}`}>
              <span className="issue-name">{i.name}</span> <span className="badge">{i.state}</span>{' '}
              <span className="muted">{i.problem}</span>
              {i.photoId && (
                <button type="button" className="button quiet small" onClick={() => void shell.act(() => openPhoto(i))}>
                  Open
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <div className="pager">
        <button
          type="button"
          className="button secondary small"
          disabled={offset === 0}
          onClick={() => setOffset(Math.max(0, offset - ISSUE_PAGE))}
        >
          Previous
        </button>
        <button
          type="button"
          className="button secondary small"
          disabled={!issues || issues.length < ISSUE_PAGE}
          onClick={() => setOffset(offset + ISSUE_PAGE)}
        >
          Next
        </button>
      </div>
    </section>
  );
}

// Duplicates: scan the indexed photos at one of three similarity presets, then keep one photo of
// each group or dismiss the group. Decisions are review marks only; no file is touched.

import { Settings } from 'lucide-react';
import { useState } from 'react';

import type { DuplicateGroup } from '../../api';
import { messageOf } from '../../errors';
import { formatNumber } from '../../format';
import { useLatestRequest } from '../../hooks/useLatestRequest';
import { useShell } from '../../shell/context';
import { CollectOthers } from './CollectOthers';
import { CompareDialog } from './CompareDialog';
import {
  PRESETS,
  UNCHANGED,
  loadSensitivity,
  pageCount,
  pageItems,
  saveSensitivity,
  splitGroups,
  withReview,
} from './duplicates';
import './duplicates.css';
import { GroupList, GroupPages } from './GroupList';
import { NoGroups } from './NoGroups';
import { ScanStatus, ScanToolbar, type Scan } from './ScanControls';
import { useGroupDetails } from './useGroupDetails';

type Tab = 'review' | 'reviewed';

export function DuplicatesView() {
  const shell = useShell();
  const { api, data, busy } = shell;
  const [preset, setPreset] = useState(() => loadSensitivity());
  const [scope, setScope] = useState('');
  const [scan, setScan] = useState<Scan>({ state: 'idle', groups: [] });
  const [tab, setTab] = useState<Tab>('review');
  const [pages, setPages] = useState<Record<Tab, number>>({ review: 0, reviewed: 0 });
  const [message, setMessage] = useState('');
  const [comparing, setComparing] = useState<string | null>(null);
  // The group whose keeper was just saved: its other photos can be gathered next.
  const [kept, setKept] = useState<string | null>(null);
  const request = useLatestRequest();

  const hasModel = Boolean(data.models?.active);
  const { toReview, reviewed } = splitGroups(scan.groups);
  const shownList = tab === 'review' ? toReview : reviewed;
  const shown = pageItems(shownList, pages[tab]);
  const compared = scan.groups.find((g) => g.key === comparing) ?? null;
  const justKept = scan.groups.find((g) => g.key === kept && g.review?.action === 'keep') ?? null;

  const details = useGroupDetails(api, shown.items);

  const run = async (sensitivity = preset) => {
    const id = request.begin();
    setScan({ state: 'scanning', groups: [] });
    setMessage('');
    setComparing(null);
    setKept(null);
    try {
      const groups = await api.duplicates(scope, sensitivity);
      // A newer scan (or a cancel) has taken over: this answer is no longer wanted.
      if (!id()) return;
      setScan({ state: 'done', groups });
      setPages({ review: 0, reviewed: 0 });
      setTab('review');
    } catch (e) {
      if (!id()) return;
      setScan({ state: 'failed', groups: [], error: messageOf(e) });
    }
  };

  const cancel = () => {
    request.cancel();
    setScan({ state: 'cancelled', groups: [] });
  };

  // The next looser preset, for a scan that found nothing.
  const wider = PRESETS.find((p) => p.value > preset);
  const choosePreset = (value: number) => {
    setPreset(value);
    saveSensitivity(value);
  };

  const decide = async (group: DuplicateGroup, action: 'keep' | 'dismiss', keeper = '') => {
    const ok = await shell.act(() => api.reviewDuplicate(group.key, group.photos, action, keeper));
    if (!ok) return;
    setScan((s) => ({
      ...s,
      groups: withReview(s.groups, group.key, action === 'keep' ? { action, keeper } : { action }),
    }));
    setComparing(null);
    setKept(action === 'keep' ? group.key : null);
    setMessage(action === 'keep' ? 'Keeper saved.' : 'Group dismissed.');
  };

  const undo = async (group: DuplicateGroup) => {
    const ok = await shell.act(() => api.undoDuplicate(group.key));
    if (!ok) return;
    setScan((s) => ({ ...s, groups: withReview(s.groups, group.key, undefined) }));
    setKept(null);
    setMessage(`Review undone. ${UNCHANGED}`);
  };

  const movePage = (delta: number) => setPages((p) => ({ ...p, [tab]: shown.page + delta }));
  const status = message && (message.endsWith(UNCHANGED) ? message : `${message} ${UNCHANGED}`);

  return (
    <div className="duplicates">
      <ScanToolbar
        preset={preset}
        onPreset={choosePreset}
        scope={scope}
        onScope={setScope}
        scanning={scan.state === 'scanning'}
        hasModel={hasModel}
        onScan={() => void run()}
        onCancel={cancel}
      />

      {!hasModel && (
        <div className="empty-state small">
          <p>Install a model and index your photos before comparing them.</p>
          <button type="button" className="button primary" onClick={() => shell.open('settings')}>
            <Settings size={16} aria-hidden="true" />
            Model options
          </button>
        </div>
      )}
      {hasModel && scan.state === 'idle' && (
        <p className="hint">Choose how close a match you want, then start a review.</p>
      )}
      <ScanStatus scan={scan} status={status} />
      {justKept && <CollectOthers group={justKept} busy={busy} intro />}

      {scan.state === 'done' && (
        <>
          <div className="dup-tabs" role="tablist" aria-label="Groups">
            {(
              [
                ['review', `To review (${formatNumber(toReview.length)})`],
                ['reviewed', `Reviewed (${formatNumber(reviewed.length)})`],
              ] as [Tab, string][]
            ).map(([t, label]) => (
              <button
                key={t}
                type="button"
                role="tab"
                aria-selected={tab === t}
                className="button quiet small"
                onClick={() => setTab(t)}
              >
                {label}
              </button>
            ))}
          </div>
          {shown.items.length === 0 ? (
            <NoGroups
              tab={tab}
              wider={wider}
              onWider={() => {
                if (!wider) return;
                choosePreset(wider.value);
                void run(wider.value);
              }}
            />
          ) : (
            <GroupList
              groups={shown.items}
              details={details}
              label={tab === 'review' ? 'Groups to review' : 'Reviewed groups'}
              busy={busy}
              onCompare={setComparing}
              onUndo={(g) => void undo(g)}
            />
          )}
          {shownList.length > shown.items.length && (
            <GroupPages page={shown.page} count={pageCount(shownList.length)} onMove={movePage} />
          )}
        </>
      )}

      {compared && (
        <CompareDialog
          api={api}
          group={compared}
          busy={busy}
          onKeep={(keeper) => void decide(compared, 'keep', keeper)}
          onDismiss={() => void decide(compared, 'dismiss')}
          onClose={() => setComparing(null)}
        />
      )}
    </div>
  );
}

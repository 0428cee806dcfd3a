// The invitation to install a model or to finish the index, above the library's grid.

import { Download, Sparkles } from 'lucide-react';
import { useState } from 'react';

import { setupBanner } from '../models';
import { dismissModelSetup, modelSetupDismissed } from '../prefs';
import { useJobs, useShell } from '../shell/context';

export function ModelSetupBanner() {
  const shell = useShell();
  const { api, busy, data } = shell;
  const jobs = useJobs();
  const [dismissed, setDismissed] = useState(() => modelSetupDismissed());
  const banner = shell.ready && !dismissed ? setupBanner(data.models, jobs) : null;
  if (!banner) return null;
  const later = () => {
    dismissModelSetup();
    setDismissed(true);
  };
  const reason = busy
    ? 'Wait for the current work to finish'
    : banner.blocked
      ? 'Not enough free space for the download'
      : undefined;
  return (
    <section className="setup-banner" aria-labelledby="setup-banner-title">
      <Sparkles className="setup-banner-icon" size={20} aria-hidden="true" />
      <div className="setup-banner-body">
        <h2 id="setup-banner-title" className="setup-banner-title">
          {banner.title}
        </h2>
        {banner.demo && <p>{banner.demo}</p>}
        <p>{banner.text}</p>
        {(banner.size || banner.space) && (
          <p className="muted num">{[banner.size, banner.space].filter(Boolean).join(' ')}</p>
        )}
        {banner.failure && <p className="field-error">{banner.failure}</p>}
        <div className="row wrap setup-banner-actions">
          {banner.action === 'index' && (
            <button
              type="button"
              className="button primary"
              disabled={busy}
              title={reason}
              onClick={() => shell.work(api.reindex)}
            >
              <Sparkles size={16} aria-hidden="true" />
              Index library
            </button>
          )}
          {(banner.action === 'download' || banner.action === 'resume') && (
            <button
              type="button"
              className="button primary"
              disabled={busy || banner.blocked}
              title={reason}
              onClick={() => shell.work(() => api.downloadModel('clip'))}
            >
              <Download size={16} aria-hidden="true" />
              {banner.action === 'resume' ? 'Resume CLIP download' : 'Download CLIP'}
            </button>
          )}
          <button type="button" className="button secondary" onClick={() => shell.open('settings')}>
            Model options
          </button>
          <button type="button" className="button quiet" onClick={later}>
            Later
          </button>
        </div>
      </div>
    </section>
  );
}

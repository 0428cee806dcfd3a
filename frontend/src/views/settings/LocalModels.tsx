// Settings' "Local models": the supported models with their downloads, the installed packs,
// the development demo pack, the publisher keys, and the semantic index.

import { Download, FileArchive, FlaskConical, Play, Sparkles, Trash2 } from 'lucide-react';

import type { ModelStatus } from '../../api';
import { formatCount, formatNumber, formatSize } from '../../format';
import { canDownload, demoActive, downloadSize, freeSpace, packName, resumesDownload, spaceShort } from '../../models';
import { ConfirmButton } from '../../components/controls';
import { useShell } from '../../shell/context';
import { PublisherKeys } from './PublisherKeys';

const BUSY = 'Wait for the current work to finish';
const UNTRUSTED = 'This build has no model signing trust key';

export const DEMO_LABEL = 'Demo colour model — recognises colours only';

function KnownModels({ status }: { status: ModelStatus }) {
  const shell = useShell();
  const { api, busy } = shell;
  return (
    <ul className="rows" aria-label="Supported models">
      {status.models.map((m) => {
        const progress = status.downloads[m.id];
        const short = spaceShort(progress);
        // The demo pack is no real model: it marks none of them active.
        const active = status.active === m.id && !demoActive(status);
        return (
          <li key={m.id} className="model-row">
            <div className="model-info">
              <span className="model-name">{m.name}</span>
              <span className="muted num small">
                {m.pixels} px input · {formatNumber(m.dimension)} dimensions{active ? ' · Active' : ''}
                {progress ? ` · ${downloadSize(progress)}` : ''}
              </span>
              {short && <span className="space-warning num small">{freeSpace(progress!)}</span>}
            </div>
            {status.downloadable.includes(m.id) && (
              <button
                type="button"
                className="button secondary small"
                aria-label={`${resumesDownload(progress) ? 'Resume download' : 'Download'} ${m.name}`}
                disabled={busy || !canDownload(status, m.id) || short}
                title={!status.configured ? UNTRUSTED : short ? 'Not enough free space' : busy ? BUSY : undefined}
                onClick={() => shell.work(() => api.downloadModel(m.id))}
              >
                <Download size={16} aria-hidden="true" />
                {resumesDownload(progress) ? 'Resume download' : 'Download'}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function InstalledPacks({ status }: { status: ModelStatus }) {
  const shell = useShell();
  const { api, busy } = shell;
  const demo = api.has('InstallDemoModel');
  return (
    <ul className="rows" aria-label="Installed packs">
      {status.installed.length === 0 && !demo && (
        <li className="muted">Installed packs appear here. Import a signed pack or download a model.</li>
      )}
      {status.installed.map((p) => {
        const inUse = p.id === status.pack;
        const name = packName(status, p);
        return (
          <li key={p.id} className="model-row">
            <div className="model-info">
              <span className="model-name">
                {name}
                {inUse && <span className="pill ok">In use</span>}
              </span>
              <span className="muted num small">
                {formatSize(p.bytes)} · <span className="mono">{p.id.slice(0, 8)}</span>
              </span>
            </div>
            <span className="row-actions">
              <button
                type="button"
                className="button secondary small"
                aria-label={`Use pack ${p.id.slice(0, 8)}`}
                disabled={busy || inUse || !status.configured}
                title={inUse ? 'This pack is in use' : !status.configured ? UNTRUSTED : busy ? BUSY : undefined}
                onClick={() => shell.work(() => api.useModel(p.id))}
              >
                <Play size={16} aria-hidden="true" />
                Use pack
              </button>
              <ConfirmButton
                className="button secondary small danger-text"
                aria-label={`Remove pack ${p.id.slice(0, 8)}`}
                disabled={busy}
                title={busy ? BUSY : undefined}
                request={() => ({
                  kind: 'remove',
                  title: 'Remove the installed model pack?',
                  text: 'Categories and manual assignments are kept.',
                  confirm: async () => {
                    await shell.change(() => api.removeModel(p.id), 'Model pack removed.');
                  },
                })}
              >
                <Trash2 size={16} aria-hidden="true" />
                Remove
              </ConfirmButton>
            </span>
          </li>
        );
      })}
      {demo && (
        <li className="model-row demo-row">
          <div className="model-info">
            <span className="model-name">
              {DEMO_LABEL}
              <span className="pill">Development build</span>
            </span>
            <span className="muted small">A tiny generated pack for trying every feature without a real model.</span>
          </div>
          <button
            type="button"
            className="button secondary small"
            disabled={busy || !status.configured}
            title={!status.configured ? UNTRUSTED : busy ? BUSY : undefined}
            onClick={() => shell.work(api.installDemoModel)}
          >
            <FlaskConical size={16} aria-hidden="true" />
            Install demo
          </button>
        </li>
      )}
    </ul>
  );
}

export function LocalModels() {
  const shell = useShell();
  const { api, busy } = shell;
  const status = shell.data.models;
  if (!status) return null;
  const active = status.active !== '';
  return (
    <section className="panel" aria-labelledby="settings-models">
      <div className="panel-head">
        <h2 id="settings-models" className="panel-title">
          Local models
        </h2>
        <button
          type="button"
          className="button secondary small"
          disabled={busy || !status.configured}
          title={!status.configured ? UNTRUSTED : busy ? BUSY : undefined}
          onClick={() => shell.work(api.importModel)}
        >
          <FileArchive size={16} aria-hidden="true" />
          Import signed pack…
        </button>
      </div>
      {!status.configured && (
        <p className="model-alert warn" role="note">
          This build has no model signing trust key, so it cannot verify, install or load model packs.
        </p>
      )}
      {!status.configured && (
        <p className="help">Add the key of a pack’s publisher under Publisher keys to trust that publisher’s packs.</p>
      )}
      {status.error && (
        <p className="model-alert error" role="alert">
          {status.error}
        </p>
      )}
      <h3 className="panel-subtitle">Supported models</h3>
      <KnownModels status={status} />
      <h3 className="panel-subtitle">Installed packs</h3>
      <InstalledPacks status={status} />
      <PublisherKeys />
      <div className="index-row">
        <span className="muted num">
          {active
            ? `${formatNumber(status.indexed)} of ${formatCount(status.ready, 'ready photo')} indexed.`
            : 'Use a pack to build the semantic index.'}
        </span>
        <button
          type="button"
          className="button secondary small"
          disabled={busy || !active}
          title={!active ? 'Install a model before indexing' : busy ? BUSY : undefined}
          onClick={() => shell.work(api.reindex)}
        >
          <Sparkles size={16} aria-hidden="true" />
          Reindex library
        </button>
      </div>
    </section>
  );
}

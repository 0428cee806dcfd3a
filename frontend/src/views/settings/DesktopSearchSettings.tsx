// Settings: offering photo names to the desktop's own search (GNOME Shell, KRunner).

import { useCallback, useEffect, useState } from 'react';

import type { DesktopSearch } from '../../api';
import { useShell } from '../../shell/context';

export function DesktopSearchSettings() {
  const shell = useShell();
  const { api } = shell;
  const [status, setStatus] = useState<DesktopSearch | null>(null);
  const [saving, setSaving] = useState(false);

  const load = useCallback(async () => {
    try {
      setStatus(await api.desktopSearch());
    } catch {
      // Without a status there is nothing the switch could show truthfully.
      setStatus(null);
    }
  }, [api]);

  useEffect(() => {
    void load();
  }, [load]);

  if (!status?.available) return null;

  const toggle = async (enabled: boolean) => {
    setSaving(true);
    await shell.act(() => api.setDesktopSearch(enabled));
    // Turning off records "off" even when a file could not be removed, so read what holds now.
    await load();
    setSaving(false);
  };

  return (
    <section className="panel" aria-labelledby="settings-desktop-search">
      <h2 id="settings-desktop-search" className="panel-title">
        Desktop search
      </h2>
      <p className="help">
        Show matching photo names in GNOME Search or KDE KRunner. Selecting a result opens Ondalux.
      </p>
      <label className="check">
        <input
          type="checkbox"
          checked={status.enabled}
          disabled={saving}
          aria-busy={saving}
          onChange={(e) => void toggle(e.target.checked)}
        />
        Enable desktop search
      </label>
    </section>
  );
}

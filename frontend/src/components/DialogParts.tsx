// The in-page file dialog's way around: the location line with its Up button, and the places
// (home, Pictures, the sources) to jump to.

import { ArrowUp, Folder, Home, Image } from 'lucide-react';

import type { DialogRequest } from '../bridge';

export function DialogPath({
  folder,
  location,
  onLocation,
  onEnter,
  onUp,
  onError,
}: {
  folder: string;
  location: string;
  onLocation: (text: string) => void;
  onEnter: (folder: string) => void;
  onUp: () => void;
  onError: (message: string) => void;
}) {
  return (
    <form
      className="dialog-path"
      onSubmit={(e) => {
        e.preventDefault();
        if (location.startsWith('/')) onEnter(location.length > 1 ? location.replace(/\/+$/, '') : '/');
        else onError('Type an absolute folder path, starting with /.');
      }}
    >
      <button
        type="button"
        className="icon-button"
        aria-label="Up"
        title="Enclosing folder"
        onClick={onUp}
        disabled={folder === '/'}
      >
        <ArrowUp size={16} aria-hidden="true" />
      </button>
      <label className="field inline grow">
        <span className="sr-only">Location</span>
        <input
          className="mono"
          value={location}
          aria-label="Location"
          onChange={(e) => onLocation(e.target.value)}
          autoComplete="off"
          spellCheck={false}
        />
      </label>
      <button type="submit" className="button secondary small">
        Go
      </button>
    </form>
  );
}

export function DialogPlaces({
  shortcuts,
  folder,
  onEnter,
}: {
  shortcuts: NonNullable<DialogRequest['shortcuts']>;
  folder: string;
  onEnter: (folder: string) => void;
}) {
  return (
    <nav className="dialog-places" aria-label="Places">
      {shortcuts.map((s) => (
        <button
          key={s.path}
          type="button"
          className={`button quiet small${s.path === folder ? ' current' : ''}`}
          aria-current={s.path === folder ? 'location' : undefined}
          title={s.path}
          onClick={() => onEnter(s.path)}
        >
          {s.label === 'Home' ? (
            <Home size={14} aria-hidden="true" />
          ) : s.label === 'Pictures' ? (
            <Image size={14} aria-hidden="true" />
          ) : (
            <Folder size={14} aria-hidden="true" />
          )}
          {s.label}
        </button>
      ))}
    </nav>
  );
}

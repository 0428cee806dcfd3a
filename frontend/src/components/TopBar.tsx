import { FilePlus2, FolderPlus } from 'lucide-react';

export function TopBar({
  title,
  showAdd,
  busy,
  onAddFiles,
  onAddFolder,
}: {
  title: string;
  showAdd: boolean;
  busy: boolean;
  onAddFiles: () => void;
  onAddFolder: () => void;
}) {
  const reason = busy ? 'Wait for the current work to finish' : undefined;
  return (
    <header className="topbar">
      <div className="topbar-crumbs">
        <span className="topbar-section">Photo library</span>
        <span className="topbar-sep" aria-hidden="true">
          /
        </span>
        <span className="topbar-title">{title}</span>
      </div>
      {showAdd && (
        <div className="topbar-actions">
          <button type="button" className="button secondary" onClick={onAddFiles} disabled={busy} title={reason}>
            <FilePlus2 size={16} aria-hidden="true" />
            Add files
          </button>
          <button type="button" className="button primary" onClick={onAddFolder} disabled={busy} title={reason}>
            <FolderPlus size={16} aria-hidden="true" />
            Add folder
          </button>
        </div>
      )}
    </header>
  );
}

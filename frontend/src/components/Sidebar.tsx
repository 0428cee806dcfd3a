import {
  ChartColumn,
  Copy,
  FolderHeart,
  Images,
  Inbox,
  LayoutGrid,
  Orbit,
  Plus,
  Search,
  Settings,
  SlidersHorizontal,
  Sparkles,
  Tag,
  Tags,
  type LucideIcon,
} from 'lucide-react';

import type { Album, Category, ModelStatus } from '../api';
import { formatNumber } from '../format';
import { activeModelName } from '../models';
import { viewTable, type ViewId, type ViewState } from '../shell/views';

const icons: Partial<Record<ViewId, LucideIcon>> = {
  library: Images,
  categorize: Sparkles,
  categories: LayoutGrid,
  search: Search,
  triage: Inbox,
  duplicates: Copy,
  explore: Orbit,
  stats: ChartColumn,
  rules: SlidersHorizontal,
  tags: Tags,
  settings: Settings,
};

/// One album or category entry: icon, name and photo count.
function CountedItem({
  icon: Icon,
  label,
  count,
  current,
  onClick,
}: {
  icon: LucideIcon;
  label: string;
  count: number;
  current: boolean;
  onClick: () => void;
}) {
  return (
    <li>
      <button type="button" className="nav-item" aria-current={current ? 'page' : undefined} onClick={onClick}>
        <Icon size={16} aria-hidden="true" />
        <span className="nav-label">{label}</span>
        <span className="nav-count">{formatNumber(count)}</span>
      </button>
    </li>
  );
}

export function Sidebar({
  state,
  albums,
  categories,
  models,
  onOpen,
  onOpenAlbum,
  onOpenCategory,
  onCreateAlbum,
  createDisabled,
  uncategorized = 0,
}: {
  state: ViewState;
  albums: Album[];
  categories: Category[];
  models: ModelStatus | null;
  onOpen: (view: ViewId) => void;
  onOpenAlbum: (id: string) => void;
  onOpenCategory: (id: string) => void;
  onCreateAlbum: () => void;
  createDisabled: boolean;
  /** Photos without a category, from the last statistics: the Uncategorized entry's badge. */
  uncategorized?: number;
}) {
  const filtered = state.category !== '' || state.album !== '';
  const groups = (['Library', 'Review', 'Manage'] as const)
    .map((group) => ({ group, views: viewTable.filter((v) => v.group === group) }))
    .filter((g) => g.views.length > 0);
  return (
    <nav className="sidebar" aria-label="Main">
      <div className="brand">
        <img src="/appicon.png" alt="" width={28} height={28} />
        <span className="brand-name">Ondalux</span>
      </div>
      {groups.map(({ group, views }) => (
        <section className="nav-group" key={group} aria-labelledby={`nav-${group}`}>
          <h2 className="nav-heading" id={`nav-${group}`}>
            {group}
          </h2>
          <ul>
            {views.map((v) => {
              const Icon = icons[v.id];
              const current = state.view === v.id && !filtered;
              return (
                <li key={v.id}>
                  <button
                    type="button"
                    className="nav-item"
                    aria-current={current ? 'page' : undefined}
                    onClick={() => onOpen(v.id)}
                  >
                    {Icon && <Icon size={16} aria-hidden="true" />}
                    <span className="nav-label">{v.label}</span>
                    {v.id === 'triage' && uncategorized > 0 && (
                      <span className="nav-count badge" aria-label={`${formatNumber(uncategorized)} uncategorized`}>
                        {formatNumber(uncategorized)}
                      </span>
                    )}
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      <section className="nav-group" aria-labelledby="nav-albums">
        <div className="nav-heading-row">
          <h2 className="nav-heading" id="nav-albums">
            Albums
          </h2>
          <button
            type="button"
            className="icon-button"
            aria-label="Create empty album"
            title="Create empty album"
            onClick={onCreateAlbum}
            disabled={createDisabled}
          >
            <Plus size={16} aria-hidden="true" />
          </button>
        </div>
        {albums.length === 0 && <p className="nav-empty">No albums yet.</p>}
        <ul className="nav-list">
          {albums.map((a) => (
            <CountedItem
              key={a.id}
              icon={FolderHeart}
              label={a.name}
              count={a.count}
              current={state.view === 'library' && state.album === a.id}
              onClick={() => onOpenAlbum(a.id)}
            />
          ))}
        </ul>
      </section>
      {categories.length > 0 && (
        <section className="nav-group" aria-labelledby="nav-categories">
          <h2 className="nav-heading" id="nav-categories">
            Categories
          </h2>
          <ul className="nav-list">
            {categories.map((c) => (
              <CountedItem
                key={c.id}
                icon={Tag}
                label={c.name}
                count={c.count}
                current={state.view === 'library' && state.category === c.id}
                onClick={() => onOpenCategory(c.id)}
              />
            ))}
          </ul>
        </section>
      )}
      <p className="model-status">
        {models?.active ? `Active model: ${activeModelName(models)}` : 'No model selected'}
      </p>
    </nav>
  );
}

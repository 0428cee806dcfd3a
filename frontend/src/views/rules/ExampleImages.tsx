// A saved rule's example images, adding one, and deleting the category.

import { Plus, Trash2 } from 'lucide-react';

import type { Category } from '../../api';
import { ConfirmButton } from '../../components/controls';
import { useShell } from '../../shell/context';

export function ExampleImages({ saved, onDeleted }: { saved: Category; onDeleted: () => void }) {
  const shell = useShell();
  const { api, busy } = shell;
  return (
    <section>
      <h3 className="info-heading">Example images</h3>
      {saved.examples.length === 0 ? (
        <p className="muted">No example images.</p>
      ) : (
        <ul className="example-list">
          {saved.examples.map((x) => (
            <li key={x.id}>
              <span>{x.name}</span>
              <button
                type="button"
                className="button quiet small"
                disabled={busy}
                onClick={() => void shell.change(() => api.removeExample(x.id), 'Example removed.')}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="row">
        <button
          type="button"
          className="button secondary small"
          disabled={busy}
          onClick={() => void shell.change(() => api.addExample(saved.id), 'Example added.')}
        >
          <Plus size={16} aria-hidden="true" />
          Add example
        </button>
        <ConfirmButton
          className="button secondary small danger-text"
          disabled={busy}
          request={() => ({
            kind: 'delete-category',
            title: `Delete ${saved.name}?`,
            text: 'Its images return to Uncategorized. Your originals stay in place.',
            confirm: async () => {
              if (await shell.change(() => api.deleteCategory(saved.id), 'Category deleted.')) onDeleted();
            },
          })}
        >
          <Trash2 size={16} aria-hidden="true" />
          Delete category
        </ConfirmButton>
      </div>
    </section>
  );
}

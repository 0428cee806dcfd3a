// Tags & OCR: running the tagger, its recognition settings and the table of every tag found.

import { RefreshCw, Tags, Trash2 } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';

import type { TagOptions, TagSummary, TagSupport } from '../../api';
import { ConfirmButton } from '../../components/controls';
import { useJobsValue, useShell } from '../../shell/context';
import { RecognitionSettings } from './RecognitionSettings';
import { TagTable } from './TagTable';

export const defaultTagOptions: TagOptions = {
  classification: 0.25,
  animal: 0.5,
  face: 0.5,
  text: 0.5,
  maxLabels: 10,
  auto: false,
};

export function TagsView() {
  const shell = useShell();
  const { api, busy } = shell;
  const [options, setOptions] = useState<TagOptions>(defaultTagOptions);
  const [support, setSupport] = useState<TagSupport | null>(null);
  const [tags, setTags] = useState<TagSummary[] | null>(null);
  const jobMark = useJobsValue((jobs) => (jobs[0] ? `${jobs[0].id}:${jobs[0].state}` : ''));

  const reload = useCallback(() => {
    void api.tagSummary().then(setTags, () => setTags([]));
    void api.tagSupport().then(setSupport, () => setSupport(null));
  }, [api]);

  useEffect(() => {
    void api.tagOptions().then(
      (o) => o && setOptions(o),
      () => undefined,
    );
  }, [api]);
  // A finished job (tagging, import) may have changed the tags.
  useEffect(reload, [reload, jobMark]);

  return (
    <div className="tags-view">
      <div className="toolbar">
        <button
          type="button"
          className="button primary"
          disabled={busy}
          onClick={() => shell.work(() => api.tagLibrary(false))}
        >
          <Tags size={16} aria-hidden="true" />
          Tag missing
        </button>
        <button
          type="button"
          className="button secondary"
          disabled={busy}
          onClick={() => shell.work(() => api.tagLibrary(true))}
        >
          <RefreshCw size={16} aria-hidden="true" />
          Regenerate tags
        </button>
        <ConfirmButton
          disabled={busy}
          request={() => ({
            kind: 'remove',
            title: 'Remove all generated tags?',
            text: 'Photo files and categories are kept.',
            confirm: async () => {
              if (await shell.change(() => api.clearTags(), 'Generated tags cleared.')) reload();
            },
          })}
        >
          <Trash2 size={16} aria-hidden="true" />
          Clear tags
        </ConfirmButton>
      </div>

      <RecognitionSettings options={options} support={support} onOptions={setOptions} />

      <TagTable tags={tags} />
    </div>
  );
}

// The quick search: finds a thread of any open project by its title or its
// project's name, and offers two actions.

import { useEffect, useMemo, useRef, useState } from 'react';
import { sessionList } from '../native/commands';
import { useDismiss } from '../frame/overlays';
import { SearchIcon } from '../theme/icons';
import { moveSelection, searchResults, type SearchAction, type SearchItem } from './search';

export function QuickSearch({
  projects,
  onClose,
  onThread,
  onAction,
}: {
  projects: Array<{ id: string; name: string }>;
  onClose: () => void;
  onThread: (projectId: string, threadId: string) => void;
  onAction: (key: SearchAction['key']) => void;
}) {
  const [query, setQuery] = useState('');
  const [items, setItems] = useState<SearchItem[]>([]);
  const [selected, setSelected] = useState<number | null>(0);
  const panel = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);

  // While the search shows, the focus stays in it; on closing it goes back to where it was.
  // Read while rendering, before the input takes the focus.
  const [previous] = useState(() => document.activeElement as HTMLElement | null);
  useEffect(() => {
    const keep = (e: FocusEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node)) field.current?.focus();
    };
    document.addEventListener('focusin', keep);
    return () => {
      document.removeEventListener('focusin', keep);
      if (previous && previous !== document.body && previous.isConnected) previous.focus();
    };
  }, [previous]);
  // The dim layer covers the window; a press on it closes the search from its own mousedown.
  const dim = useRef<HTMLDivElement>(null);
  useDismiss(panel, onClose, dim);

  const projectsKey = JSON.stringify(projects);
  useEffect(() => {
    let live = true;
    void Promise.all(
      projects.map(async (p) =>
        (await sessionList(p.id)).map<SearchItem>((t) => ({
          projectId: p.id,
          projectName: p.name,
          threadId: t.id,
          title: t.title || t.preview || 'New thread',
          updated: t.updated_at || t.created_at || '',
        })),
      ),
    ).then((lists) => live && setItems(lists.flat()));
    return () => {
      live = false;
    };
    // Reloaded when the open projects or their names change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectsKey]);

  const { threads, actions } = useMemo(() => searchResults(items, query), [items, query]);
  const count = threads.length + actions.length;
  useEffect(() => setSelected(count > 0 ? 0 : null), [query, count]);

  const choose = (index: number) => {
    onClose();
    if (index < threads.length) onThread(threads[index].projectId, threads[index].threadId);
    else onAction(actions[index - threads.length].key);
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Tab') {
      // The input is the one place for the keyboard here; Tab does not leave it.
      e.preventDefault();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((s) => moveSelection(s, count, e.key === 'ArrowDown' ? 1 : -1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (selected !== null && selected < count) choose(selected);
    }
  };

  const optionId = (i: number) => `murn-search-option-${i}`;
  return (
    <div
      ref={dim}
      className="murn-search-dim"
      data-search-dim=""
      // Closed here rather than on pointerdown: once the layer is gone, the press's own mousedown
      // would move the focus that closing gave back.
      onMouseDown={(e) => {
        if (panel.current?.contains(e.target as Node)) return;
        e.preventDefault();
        onClose();
      }}
    >
      <div
        ref={panel}
        className="murn-search-panel"
        data-search-panel=""
        role="dialog"
        aria-modal="true"
        aria-label="Search"
        // A press on the panel outside the input would leave the focus on nothing.
        onMouseDown={(e) => {
          if (e.target !== field.current) e.preventDefault();
        }}
      >
        <div className="murn-search-input-row">
          <SearchIcon size={15} />
          <input
            ref={field}
            autoFocus
            placeholder="Search"
            aria-label="Search"
            spellCheck={false}
            autoComplete="off"
            role="combobox"
            aria-expanded={count > 0}
            aria-controls="murn-search-list"
            aria-activedescendant={selected !== null ? optionId(selected) : undefined}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onKeyDown}
          />
        </div>
        {count > 0 && (
          <div className="murn-search-list" id="murn-search-list" role="listbox" aria-label="Results">
            {threads.map((t, i) => (
              <div
                key={`${t.projectId}/${t.threadId}`}
                id={optionId(i)}
                role="option"
                aria-selected={selected === i}
                className="murn-search-item"
                data-search-thread={t.threadId}
                onPointerMove={() => setSelected(i)}
                onClick={() => choose(i)}
              >
                <span className="truncate murn-search-title">{t.title}</span>
                <span className="truncate murn-search-project">{t.projectName}</span>
              </div>
            ))}
            {actions.length > 0 && (
              <div className="murn-search-heading" role="presentation">
                Actions
              </div>
            )}
            {actions.map((a, j) => {
              const i = threads.length + j;
              return (
                <div
                  key={a.key}
                  id={optionId(i)}
                  role="option"
                  aria-selected={selected === i}
                  className="murn-search-item"
                  data-search-action={a.key}
                  onPointerMove={() => setSelected(i)}
                  onClick={() => choose(i)}
                >
                  <span className="truncate murn-search-title">{a.label}</span>
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}

// The project sidebar: the wordmark with the search, the open projects as
// folder rows, and each expanded project's threads.

import { useEffect, useRef, useState } from 'react';
import type { TabIcon } from '../native/types';
import { sessionList } from '../native/commands';
import type { SessionListItem } from '../native/types';
import type { ThreadState } from '../frame/threads';
import { emptyThreadState } from '../frame/threads';
import { normaliseName } from '../frame/storage';
import { Wordmark } from '../theme/Wordmark';
import { BinIcon, EllipsisIcon, FolderIcon, FolderOpenIcon, PencilIcon, PlusIcon, SearchIcon } from '../theme/icons';
import { RowMenu } from './RowMenu';
import './sidebar.css';
import { plain } from '../plain/plainText';

export interface SidebarProject {
  id: string;
  name: string;
  icon: TabIcon | null;
  expanded: boolean;
}

export interface SidebarOps {
  addProject(): void;
  openSearch(): void;
  clickProject(id: string): void;
  newThread(projectId: string): void;
  selectThread(projectId: string, threadId: string): void;
  renameThread(projectId: string, threadId: string, name: string): void;
  deleteThread(projectId: string, threadId: string): void;
  renamePendingThread(projectId: string, name: string): void;
  pendingThreadResolved(projectId: string, threadId: string): void;
  renameProject(id: string, text: string): void;
  changeIcon(id: string): void;
  useFolderIcon(id: string): void;
  reveal(id: string): void;
  remove(id: string): void;
  toggleShowAll(id: string): void;
}

export const SHORTCUT_LABEL = 'Ctrl+K';
const VISIBLE_THREADS = 6;

export function Sidebar({
  projects,
  activeId,
  threads,
  showAll,
  ops,
}: {
  projects: SidebarProject[];
  activeId: string;
  threads: Record<string, ThreadState>;
  showAll: Record<string, boolean>;
  ops: SidebarOps;
}) {
  return (
    <div className="murn-sidebar" data-project-tree="">
      <div className="murn-brand-row" data-brand-row="">
        <Wordmark letterHeight={12} />
        <button
          type="button"
          className="murn-icon-button"
          data-brand-search=""
          aria-label="Search"
          title={`Search (${SHORTCUT_LABEL})`}
          onClick={ops.openSearch}
        >
          <SearchIcon size={15} />
        </button>
      </div>
      <div className="murn-sidebar-header">
        <span>Projects</span>
        <button type="button" className="murn-icon-button" aria-label="Add a project" title="Add a project" onClick={ops.addProject}>
          <PlusIcon size={15} />
        </button>
      </div>
      <div className="murn-sidebar-list">
        {projects.map((p) => (
          <div key={p.id} className="murn-folder" data-folder={p.id}>
            <FolderRow project={p} active={p.id === activeId} ops={ops} />
            {p.expanded && (
              <ThreadList
                projectId={p.id}
                isActive={p.id === activeId}
                state={threads[p.id] ?? emptyThreadState()}
                showAll={!!showAll[p.id]}
                ops={ops}
              />
            )}
          </div>
        ))}
      </div>
    </div>
  );
}

function FolderRow({ project, active, ops }: { project: SidebarProject; active: boolean; ops: SidebarOps }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  const iconUrl = project.icon?.url && project.icon.url !== failedUrl ? project.icon.url : null;

  const items = [
    { label: 'Rename', onChoose: () => setRenaming(project.name) },
    { label: 'Change icon…', onChoose: () => ops.changeIcon(project.id) },
    ...(project.icon?.picked ? [{ label: 'Use folder icon', onChoose: () => ops.useFolderIcon(project.id) }] : []),
    { label: 'Open in file manager', onChoose: () => ops.reveal(project.id) },
    { label: '', divider: true },
    { label: 'Remove from sidebar', onChoose: () => ops.remove(project.id) },
  ];

  return (
    <div
      className={'murn-folder-row' + (active ? ' murn-active' : '') + (menuOpen ? ' murn-menu-open' : '')}
      role="button"
      tabIndex={0}
      aria-expanded={project.expanded}
      onClick={() => renaming === null && ops.clickProject(project.id)}
      onKeyDown={(e) => {
        if (renaming !== null || e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          ops.clickProject(project.id);
        }
      }}
    >
      <span className="murn-folder-icon">
        {iconUrl ? (
          <img data-tab-icon="" src={iconUrl} alt="" width={14} height={14} draggable={false} onError={() => setFailedUrl(iconUrl)} />
        ) : project.expanded ? (
          <FolderOpenIcon size={15} />
        ) : (
          <FolderIcon size={15} />
        )}
      </span>
      {renaming !== null ? (
        <input
          className="murn-row-input"
          aria-label="Project name"
          autoFocus
          value={renaming}
          onChange={(e) => setRenaming(e.target.value)}
          onClick={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === 'Enter') {
              ops.renameProject(project.id, renaming);
              setRenaming(null);
            } else if (e.key === 'Escape') setRenaming(null);
          }}
          onBlur={() => setRenaming(null)}
        />
      ) : (
        <>
          <span className="truncate murn-folder-name">{project.name}</span>
          <span className="murn-row-buttons">
            <span className="murn-menu-anchor">
              <button
                ref={menuButton}
                type="button"
                className="murn-icon-button murn-hover-only"
                data-folder-menu-button=""
                aria-label="Project options"
                aria-haspopup="menu"
                aria-expanded={menuOpen}
                onClick={(e) => {
                  e.stopPropagation();
                  setMenuOpen((o) => !o);
                }}
              >
                <EllipsisIcon size={15} />
              </button>
              {menuOpen && <RowMenu label="Project options" items={items} anchor={menuButton} onClose={() => setMenuOpen(false)} />}
            </span>
            <button
              type="button"
              className="murn-icon-button"
              data-folder-new-thread=""
              aria-label="New thread"
              title="New thread"
              onClick={(e) => {
                e.stopPropagation();
                ops.newThread(project.id);
              }}
            >
              <PlusIcon size={15} />
            </button>
          </span>
        </>
      )}
    </div>
  );
}

interface Row {
  id: string;
  label: string;
  storedTitle: string;
  pending: boolean;
}

function ThreadList({
  projectId,
  isActive,
  state,
  showAll,
  ops,
}: {
  projectId: string;
  isActive: boolean;
  state: ThreadState;
  showAll: boolean;
  ops: SidebarOps;
}) {
  const [loaded, setLoaded] = useState<SessionListItem[] | null>(null);
  const request = useRef(0);
  useEffect(() => {
    const mine = ++request.current;
    void sessionList(projectId).then((list) => {
      if (request.current === mine) setLoaded(list);
    });
    return () => {
      request.current++;
    };
  }, [projectId, state.refreshKey]);

  const listed = loaded ?? [];
  const pendingListed = state.pendingThreadId !== null && listed.some((t) => t.id === state.pendingThreadId);
  useEffect(() => {
    if (pendingListed && state.pendingThreadId) ops.pendingThreadResolved(projectId, state.pendingThreadId);
  }, [pendingListed, state.pendingThreadId, projectId, ops]);

  const rows: Row[] = [];
  if (state.pendingThreadId && !pendingListed) {
    rows.push({ id: state.pendingThreadId, label: state.pendingTitle || 'New thread', storedTitle: state.pendingTitle, pending: true });
  }
  for (const t of listed) {
    rows.push({ id: t.id, label: t.title || t.preview || 'New thread', storedTitle: t.title ?? '', pending: false });
  }

  if (rows.length === 0) {
    return (
      <div className="murn-threads-empty" data-folder-threads={projectId}>
        {loaded === null ? 'Loading…' : 'No threads yet'}
      </div>
    );
  }
  const shown = showAll ? rows : rows.slice(0, VISIBLE_THREADS);
  return (
    <div data-folder-threads={projectId}>
      {shown.map((row) => (
        <ThreadRow
          key={row.id}
          row={row}
          current={isActive && state.currentSessionId === row.id}
          working={state.workingThreadIds.includes(row.id)}
          onSelect={() => ops.selectThread(projectId, row.id)}
          onRename={(name) => (row.pending ? ops.renamePendingThread(projectId, name) : ops.renameThread(projectId, row.id, name))}
          onDelete={() => ops.deleteThread(projectId, row.id)}
        />
      ))}
      {rows.length > VISIBLE_THREADS && (
        <button type="button" className="murn-show-more" data-show-more="" onClick={() => ops.toggleShowAll(projectId)}>
          {showAll ? 'Show less' : 'Show more'}
        </button>
      )}
    </div>
  );
}

/** The name to send for a typed thread name, or null when nothing is to be sent. */
export function threadRenameToSend(typed: string, label: string, storedTitle: string): string | null {
  // Cleaned as the service will store it, so that a name of hidden characters alone counts as blank.
  const result = normaliseName(plain(typed));
  const current = normaliseName(plain(label));
  if (current !== '' && current === result) return null;
  if (result === storedTitle) return null;
  return result;
}

function ThreadRow({
  row,
  current,
  working,
  onSelect,
  onRename,
  onDelete,
}: {
  row: Row;
  current: boolean;
  working: boolean;
  onSelect: () => void;
  onRename: (name: string) => void;
  onDelete: () => void;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const done = useRef(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const rowRef = useRef<HTMLDivElement>(null);

  const startRename = () => {
    setMenuOpen(false);
    done.current = false;
    setRenaming(row.label.slice(0, 80));
  };
  const commit = (text: string) => {
    if (done.current) return;
    done.current = true;
    const name = threadRenameToSend(text, row.label, row.storedTitle);
    if (name !== null) onRename(name);
    setRenaming(null);
  };
  const cancel = () => {
    done.current = true;
    setRenaming(null);
  };

  return (
    <div
      ref={rowRef}
      className={'murn-thread-row' + (current ? ' murn-current' : '') + (menuOpen ? ' murn-menu-open' : '')}
      data-thread-row={row.id}
      role="button"
      tabIndex={0}
      aria-current={current ? 'true' : undefined}
      onClick={() => renaming === null && onSelect()}
      onKeyDown={(e) => {
        if (renaming !== null || e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSelect();
        }
      }}
    >
      <span className="murn-diamond-slot">
        <span className="murn-diamond" data-diamond={row.id} data-working={working ? '' : undefined} />
      </span>
      {renaming !== null ? (
        <input
          className="murn-row-input murn-thread-input"
          aria-label="Thread name"
          maxLength={80}
          autoFocus
          value={renaming}
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => setRenaming(e.target.value)}
          onClick={(e) => e.stopPropagation()}
          onPointerDown={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === 'Enter') commit(renaming);
            else if (e.key === 'Escape') cancel();
            else return;
            // The input goes away: the focus goes back to its row, not to the page.
            rowRef.current?.focus();
          }}
          onBlur={(e) => commit(e.currentTarget.value)}
        />
      ) : (
        <>
          <span className="truncate murn-thread-name" data-thread-name={row.id} onDoubleClick={startRename}>
            {row.label}
          </span>
          <span className="murn-menu-anchor">
            <button
              ref={menuButton}
              type="button"
              className="murn-icon-button murn-icon-button-quiet murn-hover-only"
              aria-label="Thread options"
              title="Options"
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              onClick={(e) => {
                e.stopPropagation();
                setMenuOpen((o) => !o);
              }}
            >
              <EllipsisIcon size={14} />
            </button>
            {menuOpen && (
              <RowMenu
                label="Thread options"
                anchor={menuButton}
                onClose={() => setMenuOpen(false)}
                items={[
                  { label: 'Rename', icon: <PencilIcon size={14} />, onChoose: startRename },
                  { label: '', divider: true },
                  { label: 'Delete', icon: <BinIcon size={14} />, danger: true, onChoose: onDelete },
                ]}
              />
            )}
          </span>
        </>
      )}
    </div>
  );
}

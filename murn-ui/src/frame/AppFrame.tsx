// The top of the page: chooses the screen, holds the open projects and the
// founder's layout, hears the menu events and hands operations to the parts.

import { startTransition, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { listenToEvent } from '../native/bridge';
import {
  createProjectDialog,
  listProjects,
  openProjectDialog,
  revealProjectFolder,
  sessionDelete,
  sessionList,
  sessionLoad,
  sessionRename,
  tabIconClear,
  tabIconGet,
  tabIconPick,
} from '../native/commands';
import type { Founder, ProjectMutationResponse, TabIcon } from '../native/types';
import type { ConversationEngine } from '../conversation/engine';
import { Welcome } from '../onboarding/Welcome';
import { UpdateCard } from '../onboarding/UpdateCard';
import type { SidebarOps, SidebarProject } from '../sidebar/Sidebar';
// The project screen's styles stay in the first stylesheet, in their old place, though its parts
// load later: a few class names are styled in more than one file, and the later file wins.
import '../sidebar/sidebar.css';
import { activeAfterRemoval, chooseScreen, restoreOpenProjects, type OpenProject, type View } from './layout';
import { automaticTitleOfRecord, emptyThreadState, newThreadId, type ThreadState } from './threads';
import {
  readDecisionsOpen,
  readExpanded,
  readTabNames,
  readWorkspace,
  renameTab,
  SIDEBAR,
  writeDecisionsOpen,
  writeExpanded,
  writeWorkspace,
} from './storage';
import { Rail } from './Rail';
import { TopBar } from './TopBar';
import type { TitleRequest } from './Workspace';
import '../conversation/conversation.css';
import { PartBoundary } from '../lazyParts/lazyPart';
import { AboutDialog, Bridge, loadAllParts, QuickSearch, Settings, Setup, Sidebar, Workspace } from '../lazyParts/screens';
import { answersSoFar, FirstScreenSignal, takeFirstScreenData } from './firstScreen';
import { plain } from '../plain/plainText';
import './frame.css';

const BUSY_TAB_NOTICE = "I'm still working in that project, so its tab stays open. Close it when I've finished.";

export function AppFrame() {
  // Answers already in when the frame is first drawn choose its first screen at once.
  const [founder, setFounder] = useState<Founder | null>(() => answersSoFar().founder ?? null);
  const [hasKeys, setHasKeys] = useState<boolean | null>(() => answersSoFar().hasKeys ?? null);
  const [welcomeContinued, setWelcomeContinued] = useState(false);
  const [view, setView] = useState<View>('projects');
  const [open, setOpen] = useState<OpenProject[]>([]);
  const [activeId, setActiveId] = useState('');
  const [restored, setRestored] = useState(false);
  const [names, setNames] = useState<Record<string, string>>(readTabNames);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [decisionsOpen, setDecisionsOpenState] = useState(readDecisionsOpen);
  const [previewOpen, setPreviewOpen] = useState<Record<string, boolean>>({});
  const [icons, setIcons] = useState<Record<string, TabIcon | null>>({});
  const [threads, setThreads] = useState<Record<string, ThreadState>>({});
  const [showAll, setShowAll] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState<ReadonlySet<string>>(() => new Set());
  const [titleRequests, setTitleRequests] = useState<Record<string, TitleRequest>>({});
  const [noticeRequests, setNoticeRequests] = useState<Record<string, { text: string; seq: number }>>({});
  const requestSeq = useRef(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [sidebarWidths, setSidebarWidths] = useState<Record<string, number>>({});
  const [threadTitles, setThreadTitles] = useState<Record<string, string>>({});
  const [noteRequests, setNoteRequests] = useState<Record<string, { id: string; seq: number }>>({});

  // After a failed project list at start the stored tabs are kept as they
  // were until the founder changes the open projects.
  const keepStoredTabs = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // ---- start ----
  useEffect(() => {
    const first = takeFirstScreenData();
    first.founder.then(
      (f) => mounted.current && setFounder(f),
      () => {
        console.warn('founder_get failed');
        if (mounted.current) setFounder({ name: '', email: '', asked: true });
      },
    );
    first.keys.then(
      (list) => mounted.current && setHasKeys(list.length > 0),
      () => {
        console.warn('keychain_list failed');
        if (mounted.current) setHasKeys(false);
      },
    );
    first.projects.then(({ ok, projects }) => {
      if (!mounted.current) return;
      const r = restoreOpenProjects(readWorkspace(), projects);
      keepStoredTabs.current = !ok;
      setOpen(r.open);
      setActiveId(r.activeId);
      setRestored(true);
    });
    setExpanded((prev) => ({ ...readExpanded(), ...prev }));
  }, []);

  useEffect(() => {
    if (!restored || keepStoredTabs.current) return;
    writeWorkspace({ openTabIds: open.map((o) => o.id), activeId });
  }, [restored, open, activeId]);

  const expandedLoaded = useRef(false);
  useEffect(() => {
    if (!expandedLoaded.current) {
      expandedLoaded.current = true;
      return;
    }
    writeExpanded(expanded);
  }, [expanded]);

  useEffect(() => {
    if (activeId !== '') setExpanded((e) => (e[activeId] === true ? e : { ...e, [activeId]: true }));
  }, [activeId]);

  // Icons: asked once per opening, and again after a build with a result.
  const iconAsked = useRef(new Set<string>());
  const askIcon = useCallback((id: string) => {
    void tabIconGet(id).then((icon) => {
      if (mounted.current && iconAsked.current.has(id)) setIcons((m) => ({ ...m, [id]: icon }));
    });
  }, []);
  useEffect(() => {
    const ids = new Set(open.map((o) => o.id));
    for (const id of [...iconAsked.current]) if (!ids.has(id)) iconAsked.current.delete(id);
    for (const id of ids) {
      if (iconAsked.current.has(id)) continue;
      iconAsked.current.add(id);
      askIcon(id);
    }
  }, [open, askIcon]);

  // ---- open projects ----
  const changeOpen = useCallback((update: (o: OpenProject[]) => OpenProject[], nextActive?: string) => {
    keepStoredTabs.current = false;
    setOpen(update);
    if (nextActive !== undefined) setActiveId(nextActive);
  }, []);

  const addProject = useCallback(
    (p: OpenProject) => {
      changeOpen((o) => (o.some((x) => x.id === p.id) ? o : [...o, p]), p.id);
    },
    [changeOpen],
  );

  const takeMutation = useCallback(
    (res: { project: ProjectMutationResponse | null; error: string | null }) => {
      if (!mounted.current) return;
      if (res.error) setNotice(res.error);
      else if (res.project) {
        addProject({ id: res.project.project_id, name: res.project.name, path: res.project.path, created_at: '' });
      }
    },
    [addProject],
  );

  const openProject = useCallback(() => void openProjectDialog().then(takeMutation), [takeMutation]);
  const createProject = useCallback(() => void createProjectDialog().then(takeMutation), [takeMutation]);

  const openRecent = useCallback(
    async (id: unknown) => {
      if (typeof id !== 'string') return;
      const p = (await listProjects()).find((x) => x.id === id);
      if (p && mounted.current) addProject({ id: p.id, name: p.name, path: p.path, created_at: p.created_at });
    },
    [addProject],
  );

  const setDecisionsOpen = useCallback((v: boolean | ((o: boolean) => boolean)) => {
    setDecisionsOpenState((old) => {
      const next = typeof v === 'function' ? v(old) : v;
      writeDecisionsOpen(next);
      return next;
    });
  }, []);

  // ---- menu events and the search shortcut, heard from the start ----
  const handlers = useRef({ openProject, createProject, openRecent, setView, setDecisionsOpen });
  handlers.current = { openProject, createProject, openRecent, setView, setDecisionsOpen };
  useEffect(() => {
    let ended = false;
    const stops: Array<() => void> = [];
    const listen = (event: string, fn: (payload: unknown) => void) =>
      void listenToEvent(event, fn).then((stop) => (ended ? stop() : stops.push(stop)));
    listen('menu://open-project', () => handlers.current.openProject());
    listen('menu://new-project', () => handlers.current.createProject());
    listen('menu://open-recent', (id) => void handlers.current.openRecent(id));
    listen('menu://api-keys', () => handlers.current.setView('settings'));
    listen('menu://your-name', () => handlers.current.setView('settings'));
    listen('menu://toggle-decisions', () => handlers.current.setDecisionsOpen((o) => !o));
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setSearchOpen(true);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      ended = true;
      stops.forEach((s) => s());
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  // ---- thread operations ----
  const patchThreads = useCallback((pid: string, patch: (t: ThreadState) => Partial<ThreadState>) => {
    setThreads((all) => {
      const cur = all[pid] ?? emptyThreadState();
      return { ...all, [pid]: { ...cur, ...patch(cur) } };
    });
  }, []);

  const goToProject = useCallback((pid: string) => {
    setView('projects');
    setActiveId(pid);
  }, []);

  // The Bridge's open project also unfolds it, as the active row's click may have folded it.
  const openProjectFromBridge = useCallback(
    (pid: string) => {
      setExpanded((e) => (e[pid] === true ? e : { ...e, [pid]: true }));
      goToProject(pid);
    },
    [goToProject],
  );

  const selectThread = useCallback(
    (pid: string, tid: string) => {
      goToProject(pid);
      patchThreads(pid, (t) => ({ currentSessionId: tid, refreshKey: t.refreshKey + 1 }));
    },
    [goToProject, patchThreads],
  );

  const newThread = useCallback(
    (pid: string) => {
      setExpanded((e) => ({ ...e, [pid]: true }));
      goToProject(pid);
      const id = newThreadId();
      patchThreads(pid, (t) => ({ currentSessionId: id, pendingThreadId: id, pendingTitle: '', refreshKey: t.refreshKey + 1 }));
    },
    [goToProject, patchThreads],
  );

  const switchAfterDelete = useCallback(
    async (pid: string) => {
      const list = await sessionList(pid);
      if (!mounted.current) return;
      if (list.length > 0) patchThreads(pid, (t) => ({ currentSessionId: list[0].id, refreshKey: t.refreshKey + 1 }));
      else {
        const id = newThreadId();
        patchThreads(pid, (t) => ({ currentSessionId: id, pendingThreadId: id, pendingTitle: '', refreshKey: t.refreshKey + 1 }));
      }
    },
    [patchThreads],
  );

  const threadsRef = useRef(threads);
  threadsRef.current = threads;

  // Each workspace's conversation, to ask whether a thread is working (a build waiting in the queue counts).
  const engines = useRef(new Map<string, ConversationEngine>());

  const deleteThread = useCallback(
    async (pid: string, tid: string) => {
      const t = threadsRef.current[pid] ?? emptyThreadState();
      const engine = engines.current.get(pid);
      if (engine ? engine.isThreadWorking(tid) : t.workingThreadIds.includes(tid)) {
        const text = "I'm still working in that thread, so I can't delete it yet. Try again when I've finished.";
        setNoticeRequests((m) => ({ ...m, [pid]: { text, seq: ++requestSeq.current } }));
        return;
      }
      if (t.pendingThreadId === tid) {
        patchThreads(pid, () => ({ pendingThreadId: null, pendingTitle: '' }));
        await switchAfterDelete(pid);
        return;
      }
      await sessionDelete(pid, tid);
      if (t.currentSessionId === tid) await switchAfterDelete(pid);
      else patchThreads(pid, (s) => ({ refreshKey: s.refreshKey + 1 }));
    },
    [patchThreads, switchAfterDelete],
  );

  const renameThread = useCallback(
    async (pid: string, tid: string, name: string) => {
      setTitleRequests((m) => ({ ...m, [pid]: { threadId: tid, title: name, seq: ++requestSeq.current } }));
      // An empty name stands for the thread's automatic title.
      const title = name !== '' ? name : await sessionLoad(pid, tid).then(automaticTitleOfRecord, () => '');
      await sessionRename(pid, tid, title);
      patchThreads(pid, (s) => ({ refreshKey: s.refreshKey + 1 }));
    },
    [patchThreads],
  );

  const sidebarOps: SidebarOps = useMemo(
    () => ({
      addProject: createProject,
      openSearch: () => setSearchOpen(true),
      clickProject: (id) => {
        if (id === activeId && view === 'projects') {
          setExpanded((e) => ({ ...e, [id]: e[id] === false }));
        } else {
          setExpanded((e) => ({ ...e, [id]: true }));
          goToProject(id);
        }
      },
      newThread,
      selectThread,
      renameThread: (pid, tid, name) => void renameThread(pid, tid, name),
      deleteThread: (pid, tid) => void deleteThread(pid, tid),
      renamePendingThread: (pid, name) => {
        patchThreads(pid, () => ({ pendingTitle: plain(name) }));
        // The conversation takes the name too, so the thread's first save carries it.
        const threadId = threadsRef.current[pid]?.pendingThreadId;
        if (threadId) setTitleRequests((m) => ({ ...m, [pid]: { threadId, title: name, seq: ++requestSeq.current } }));
      },
      pendingThreadResolved: (pid, tid) =>
        patchThreads(pid, (t) => (t.pendingThreadId === tid ? { pendingThreadId: null, pendingTitle: '' } : {})),
      renameProject: (id, text) => setNames(renameTab(id, text)),
      changeIcon: (id) => void tabIconPick(id).then((icon) => mounted.current && setIcons((m) => ({ ...m, [id]: icon }))),
      useFolderIcon: (id) => void tabIconClear(id).then((icon) => mounted.current && setIcons((m) => ({ ...m, [id]: icon }))),
      reveal: (id) => void revealProjectFolder(id),
      remove: (id) => {
        if (busy.has(id)) {
          setNotice(BUSY_TAB_NOTICE);
          return;
        }
        setNotice(null);
        engines.current.delete(id);
        workspaceCallbacks.current.delete(id);
        changeOpen((o) => o.filter((x) => x.id !== id), activeAfterRemoval(open, id, activeId));
        setPreviewOpen(({ [id]: _, ...rest }) => rest);
      },
      toggleShowAll: (id) => setShowAll((m) => ({ ...m, [id]: !m[id] })),
    }),
    [createProject, activeId, view, goToProject, newThread, selectThread, renameThread, deleteThread, patchThreads, busy, changeOpen, open],
  );

  // Made once per project, so a workspace's effects run only when what they hear about changes.
  const workspaceCallbacks = useRef(new Map<string, WorkspaceCallbacks>());
  const callbacksFor = (pid: string): WorkspaceCallbacks => {
    let c = workspaceCallbacks.current.get(pid);
    if (!c) {
      c = {
        onCloseDecisions: () => setDecisionsOpen(false),
        onSidebarWidth: (w) => setSidebarWidths((m) => (m[pid] === w ? m : { ...m, [pid]: w })),
        // Shown as it is stored: the same cleaning as the service's.
        onThreadTitle: (title) => {
          const t = plain(title);
          setThreadTitles((m) => (m[pid] === t ? m : { ...m, [pid]: t }));
        },
        onThreadPatch: (patch) => patchThreads(pid, patch),
        onBusy: (b) => {
          setBusy((set) => {
            if (set.has(pid) === b) return set;
            const next = new Set(set);
            if (b) next.add(pid);
            else next.delete(pid);
            return next;
          });
          if (!b) setNotice(null);
        },
        // A build with a result may have changed the project's icon file.
        onBuildResult: () => askIcon(pid),
        onEngine: (e) => void engines.current.set(pid, e),
      };
      workspaceCallbacks.current.set(pid, c);
    }
    return c;
  };

  const displayName = useCallback((p: OpenProject) => names[p.id] ?? p.name, [names]);
  const sidebarProjects: SidebarProject[] = open.map((p) => ({
    id: p.id,
    name: displayName(p),
    icon: icons[p.id] ?? null,
    expanded: expanded[p.id] !== false,
  }));

  // The app waits for its tabs too, so that no other screen shows before the founder's projects.
  const chosen = chooseScreen(founder, hasKeys, welcomeContinued);
  const screen = chosen === 'app' && !restored ? 'loading' : chosen;
  if (screen === 'loading') return <div className="murn-loading" />;
  if (screen === 'welcome') {
    // Setup's file may still be on its way; the welcome stays until it is in.
    return whole(<Welcome onContinue={() => startTransition(() => setWelcomeContinued(true))} />);
  }
  if (screen === 'setup') {
    return whole(
      <Setup
        founder={founder!}
        onFinished={(f) => {
          setFounder(f);
          setHasKeys(true);
          setView('projects');
        }}
      />,
    );
  }

  const active = open.find((p) => p.id === activeId) ?? null;
  const rightOpen = active ? !!previewOpen[active.id] || decisionsOpen : false;
  const title = view === 'bridge' ? 'Bridge' : view === 'settings' ? 'Settings' : null;

  return whole(
    <div className="murn-app">
      <TopBar
        view={view}
        title={title}
        project={view === 'projects' && active ? { name: displayName(active), icon: icons[active.id] ?? null } : null}
        threadTitle={active ? threadTitles[active.id] ?? '' : ''}
        sidebarWidth={active ? sidebarWidths[active.id] ?? SIDEBAR.initial : null}
        panelOpen={rightOpen}
        onTogglePanel={() => {
          if (!active) return;
          if (rightOpen) {
            setPreviewOpen((m) => ({ ...m, [active.id]: false }));
            setDecisionsOpen(false);
          } else setPreviewOpen((m) => ({ ...m, [active.id]: true }));
        }}
      />
      <div className="murn-app-row">
        <Rail view={view} onView={setView} founder={founder!} onAbout={() => setAboutOpen(true)} />
        <main className="murn-content" data-content-frame="">
          {notice && (
            <div className="murn-tab-notice" data-murn-notice="tab" role="status">
              {notice}
            </div>
          )}
          <div className="murn-view">
            {view === 'settings' && (
              <Settings
                founder={founder!}
                onFounder={setFounder}
                onBack={() => setView('projects')}
                onNoKeyLeft={() => {
                  setView('projects');
                  setHasKeys(false);
                }}
              />
            )}
            {view === 'bridge' && (
              <Bridge
                projects={open.map((p) => ({ id: p.id, name: displayName(p) }))}
                working={Object.fromEntries(open.map((p) => [p.id, threads[p.id]?.workingThreadIds ?? []]))}
                onOpenThread={selectThread}
                onOpenProject={openProjectFromBridge}
                onOpenNote={(pid, id) => {
                  goToProject(pid);
                  setDecisionsOpen(true);
                  setNoteRequests((m) => ({ ...m, [pid]: { id, seq: (m[pid]?.seq ?? 0) + 1 } }));
                }}
              />
            )}
            {(!active || view !== 'projects') && view === 'projects' && (
              <div className="murn-no-project">
                <div className="murn-no-project-side">
                  <Sidebar
                    projects={sidebarProjects}
                    activeId={activeId}
                    threads={threads}
                    showAll={showAll}
                    ops={sidebarOps}
                  />
                </div>
                <div className="murn-no-project-main">
                  <h1>No project open</h1>
                  <p>Open a project from the File menu to get started.</p>
                </div>
              </div>
            )}
            {open.map((p) => (
              <Workspace
                key={p.id}
                project={p}
                hidden={view !== 'projects' || p.id !== activeId}
                rightOpen={!!previewOpen[p.id] || decisionsOpen}
                decisionsOpen={decisionsOpen}
                {...callbacksFor(p.id)}
                decisionRequest={noteRequests[p.id] ?? null}
                threadState={threads[p.id] ?? emptyThreadState()}
                titleRequest={titleRequests[p.id] ?? null}
                noticeRequest={noticeRequests[p.id] ?? null}
                sidebar={
                  <Sidebar projects={sidebarProjects} activeId={activeId} threads={threads} showAll={showAll} ops={sidebarOps} />
                }
              />
            ))}
          </div>
        </main>
      </div>
      <UpdateCard />
      {searchOpen && (
        <QuickSearch
          projects={open.map((p) => ({ id: p.id, name: displayName(p) }))}
          onClose={() => setSearchOpen(false)}
          onThread={selectThread}
          onAction={(key) => (key === 'add-project' ? createProject() : setView('settings'))}
        />
      )}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
    </div>,
  );
}

type WorkspaceCallbacks = Pick<
  Parameters<typeof Workspace>[0],
  'onCloseDecisions' | 'onSidebarWidth' | 'onThreadTitle' | 'onThreadPatch' | 'onBusy' | 'onBuildResult' | 'onEngine'
>;

/** A screen shown once the parts it draws are in; the first such screen is announced. */
function whole(screen: ReactNode) {
  return (
    <PartBoundary>
      <Suspense fallback={<div className="murn-loading" />}>
        {screen}
        <FirstScreenSignal afterPaint={() => void loadAllParts()} />
      </Suspense>
    </PartBoundary>
  );
}

// One open project: the sidebar, the conversation column and the right
// panel, fitted to the workspace's own width.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Conversation } from '../conversation/Conversation';
import { ConversationEngine } from '../conversation/engine';
import { sessionList } from '../native/commands';
import { DecisionsPanel } from '../lazyParts/projectParts';
import { PreviewPane, type PreviewState } from './PreviewPane';
import { dragRight, dragSidebar, fitPanelWidths, type OpenProject } from './layout';
import { readPanelWidths, RIGHT, SIDEBAR, writePanelWidths, type PanelWidths } from './storage';
import type { ThreadState } from './threads';
import { plain } from '../plain/plainText';

type Edge = 'sidebar' | 'right';

export function Workspace({
  project,
  hidden,
  rightOpen,
  decisionsOpen,
  decisionRequest = null,
  onCloseDecisions,
  threadState,
  onSidebarWidth,
  onThreadTitle,
  onThreadPatch,
  onBusy,
  onBuildResult,
  onEngine,
  titleRequest,
  noticeRequest,
  sidebar,
}: {
  project: OpenProject;
  hidden: boolean;
  rightOpen: boolean;
  decisionsOpen: boolean;
  decisionRequest?: { id: string; seq: number } | null;
  onCloseDecisions: () => void;
  threadState: ThreadState;
  onSidebarWidth: (w: number) => void;
  onThreadTitle: (t: string) => void;
  onThreadPatch: (patch: (t: ThreadState) => Partial<ThreadState>) => void;
  onBusy: (busy: boolean) => void;
  onBuildResult?: () => void;
  onEngine?: (engine: ConversationEngine) => void;
  titleRequest: TitleRequest | null;
  noticeRequest: { text: string; seq: number } | null;
  sidebar: ReactNode;
}) {
  const engine = useEngine(project, onThreadPatch, onBusy, onBuildResult);
  useEffect(() => void onEngine?.(engine.engine), [onEngine, engine.engine]);
  const previewPlaces = useRef(new Map<string, number>()).current;
  const root = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [wanted, setWanted] = useState<PanelWidths>(readPanelWidths);
  const [dragging, setDragging] = useState<Edge | null>(null);
  const [tab, setTab] = useState<'preview' | 'decisions'>('preview');

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const measure = () => setWidth(el.getBoundingClientRect().width);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const fitted = fitPanelWidths(width, wanted, rightOpen);
  useEffect(() => onSidebarWidth(fitted.sidebar), [fitted.sidebar, onSidebarWidth]);

  // The decisions tab follows the panel's flag; a workspace built while it is
  // open starts on the Preview.
  const firstDecisions = useRef(true);
  useEffect(() => {
    if (firstDecisions.current) {
      firstDecisions.current = false;
      return;
    }
    setTab(decisionsOpen ? 'decisions' : 'preview');
  }, [decisionsOpen]);

  // A note opened from the Bridge shows on the Decisions tab.
  useEffect(() => {
    if (decisionRequest) setTab('decisions');
  }, [decisionRequest]);

  // The current thread's title for the top bar.
  const { currentSessionId, pendingThreadId, pendingTitle, refreshKey } = threadState;

  // A thread chosen in the sidebar, or a new one started there, opens in the conversation.
  useEffect(() => {
    const e = engine.engine;
    // Ids the conversation reported itself are not choices to follow.
    const seen = engine.reported.indexOf(currentSessionId ?? '');
    if (seen >= 0) {
      engine.reported.splice(0, seen + 1);
      return;
    }
    if (!currentSessionId || currentSessionId === e.visibleThreadId) return;
    if (currentSessionId === pendingThreadId) e.startNewThread(currentSessionId);
    else void e.switchToThread(currentSessionId);
    // Only a change of the chosen thread or a new choice of it counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentSessionId, refreshKey]);

  // A rename from the sidebar reaches the thread whether it is in view or not.
  useEffect(() => {
    if (!titleRequest) return;
    const e = engine.engine;
    const { threadId, title } = titleRequest;
    if (plain(title) !== '') e.setThreadTitle(title, false, threadId);
    else void e.automaticTitleFor(threadId).then((t) => e.setThreadTitle(t, true, threadId));
  }, [titleRequest, engine.engine]);

  useEffect(() => {
    if (noticeRequest) engine.engine.showNotice(noticeRequest.text);
  }, [noticeRequest, engine.engine]);
  useEffect(() => {
    let live = true;
    if (!currentSessionId) onThreadTitle('');
    else if (currentSessionId === pendingThreadId) onThreadTitle(pendingTitle);
    else {
      void sessionList(project.id).then((list) => {
        if (live) onThreadTitle(list.find((t) => t.id === currentSessionId)?.title ?? '');
      });
    }
    return () => {
      live = false;
    };
  }, [project.id, currentSessionId, pendingThreadId, pendingTitle, refreshKey, onThreadTitle]);

  const startDrag = (edge: Edge) => (e: React.PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    setDragging(edge);
  };
  const onDrag = (edge: Edge) => (e: React.PointerEvent<HTMLDivElement>) => {
    if (dragging !== edge || !root.current) return;
    const x = e.clientX - root.current.getBoundingClientRect().left;
    setWanted((w) =>
      edge === 'sidebar' ? { ...w, sidebar: dragSidebar(x, width, fitted.right) } : { ...w, right: dragRight(x, width, fitted.sidebar) },
    );
  };
  const endDrag = () => {
    if (!dragging) return;
    setDragging(null);
    setWanted((w) => {
      writePanelWidths(w);
      return w;
    });
  };
  const reset = (edge: Edge) => {
    setWanted((w) => {
      const next = edge === 'sidebar' ? { ...w, sidebar: SIDEBAR.initial } : { ...w, right: RIGHT.initial };
      writePanelWidths(next);
      return next;
    });
  };
  // Arrow keys move a focused handle, so the columns can be sized without a mouse.
  const nudge = (edge: Edge) => (e: React.KeyboardEvent) => {
    const step = e.key === 'ArrowLeft' ? -16 : e.key === 'ArrowRight' ? 16 : 0;
    if (e.key === 'Enter') {
      e.preventDefault();
      reset(edge);
      return;
    }
    if (!step) return;
    e.preventDefault();
    setWanted((w) => {
      const next =
        edge === 'sidebar'
          ? { ...w, sidebar: dragSidebar(fitted.sidebar + step, width, fitted.right) }
          : { ...w, right: dragRight(width - fitted.right + step, width, fitted.sidebar) };
      writePanelWidths(next);
      return next;
    });
  };

  useEffect(() => {
    if (!dragging) return;
    document.body.style.cursor = 'col-resize';
    document.body.style.userSelect = 'none';
    return () => {
      document.body.style.cursor = '';
      document.body.style.userSelect = '';
    };
  }, [dragging]);

  const handle = (edge: Edge, left: number) => (
    <div
      className="murn-resize-handle"
      data-resize-handle={edge}
      data-dragging={dragging === edge ? '' : undefined}
      role="separator"
      aria-orientation="vertical"
      aria-label={edge === 'sidebar' ? 'Resize the sidebar' : 'Resize the Preview panel'}
      aria-valuenow={edge === 'sidebar' ? fitted.sidebar : fitted.right}
      tabIndex={0}
      style={{ left: left - 4 }}
      onPointerDown={startDrag(edge)}
      onPointerMove={onDrag(edge)}
      onPointerUp={endDrag}
      onLostPointerCapture={endDrag}
      onDoubleClick={() => reset(edge)}
      onKeyDown={nudge(edge)}
    />
  );

  return (
    <div
      ref={root}
      className="murn-workspace"
      hidden={hidden}
      style={{ gridTemplateColumns: `${fitted.sidebar}px minmax(0, 1fr) ${rightOpen ? fitted.right : 0}px` }}
    >
      <aside className="murn-workspace-sidebar">{sidebar}</aside>
      <section className="murn-centre" data-murn-center-panel="" aria-label="Conversation">
        <Conversation engine={engine.engine} />
      </section>
      <aside className="murn-right-panel" data-right-panel="" hidden={!rightOpen} aria-label="Panel">
        {rightOpen && (
          <>
            <div className="murn-tab-strip" role="tablist">
              <button
                type="button"
                role="tab"
                data-tab="preview"
                aria-selected={tab === 'preview'}
                onClick={() => setTab('preview')}
              >
                Preview
              </button>
              {decisionsOpen && (
                <button
                  type="button"
                  role="tab"
                  data-tab="decisions"
                  aria-selected={tab === 'decisions'}
                  onClick={() => setTab('decisions')}
                >
                  Decisions
                </button>
              )}
            </div>
            {/* Both panes stay built while their tabs exist, so each keeps its place and state. */}
            <PreviewPane
              preview={engine.preview}
              projectPath={project.path}
              hidden={hidden || (tab !== 'preview' && decisionsOpen)}
              places={previewPlaces}
            />
            {decisionsOpen && (
              <div
                className="murn-decisions-pane"
                role="tabpanel"
                aria-label="Decisions"
                data-decisions-slot=""
                hidden={tab !== 'decisions'}
              >
                <DecisionsPanel projectId={project.id} onClose={onCloseDecisions} openRequest={decisionRequest} />
              </div>
            )}
          </>
        )}
      </aside>
      {handle('sidebar', fitted.sidebar)}
      {rightOpen && handle('right', width - fitted.right)}
      {dragging && <div className="murn-resize-overlay" data-resize-overlay="" />}
    </div>
  );
}

export interface TitleRequest {
  threadId: string;
  title: string;
  seq: number;
}

/** One engine per workspace, made once; its reports reach the frame through the latest callbacks. */
function useEngine(
  project: OpenProject,
  onThreadPatch: (patch: (t: ThreadState) => Partial<ThreadState>) => void,
  onBusy: (busy: boolean) => void,
  onBuildResult: (() => void) | undefined,
): { engine: ConversationEngine; preview: PreviewState; reported: string[] } {
  const [preview, setPreview] = useState<PreviewState>({ cycles: [], plan: null, result: null, error: null, threadId: '' });
  const report = useRef({ onThreadPatch, onBusy, onBuildResult });
  report.current = { onThreadPatch, onBusy, onBuildResult };
  const ref = useRef<ConversationEngine | null>(null);
  const reported = useRef<string[]>([]);
  if (!ref.current) {
    ref.current = new ConversationEngine(project.id, project.path, {
      // A new plan takes the place of the build result shown before it.
      onBlueprintGenerated: (plan) => setPreview((p) => ({ ...p, plan, result: null, error: null })),
      onExecutorResult: (result, error) => setPreview((p) => ({ ...p, result, error })),
      onCyclesChanged: (cycles) => setPreview((p) => ({ ...p, cycles, threadId: ref.current?.visibleThreadId ?? '' })),
      onSessionChange: (id) => {
        reported.current.push(id);
        report.current.onThreadPatch((t) => ({
          currentSessionId: id,
          ...(t.pendingThreadId !== null && t.pendingThreadId !== id ? { pendingThreadId: null, pendingTitle: '' } : {}),
        }));
      },
      onSessionSaved: () => report.current.onThreadPatch((t) => ({ refreshKey: t.refreshKey + 1 })),
      onWorkingThreads: (ids) => report.current.onThreadPatch(() => ({ workingThreadIds: ids })),
      onBusyChange: (busy) => report.current.onBusy(busy),
      onBuildResult: () => report.current.onBuildResult?.(),
    });
  }
  const engine = ref.current;
  useEffect(() => {
    engine.open();
    void engine.start();
    return () => engine.close();
  }, [engine]);
  return { engine, preview, reported: reported.current };
}

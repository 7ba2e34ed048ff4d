// The centre column of an open project: the visible thread's messages, the
// lines under them (compaction, status, slow, waiting), and the composer.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { truthListDecisions } from '../native/commands';
import { MessageView } from '../render/MessageView';
import { ActionButton } from '../render/ActionButton';
import { BREATHE_CSS, ensureStyle } from '../theme/animations';
import { DiamondIcon } from '../theme/icons';
import { Composer } from './Composer';
import type { ConversationEngine } from './engine';
import { SAVE_FAILED_LINE } from './engineState';
import { COMPACT_BANNER } from './history';
import { type ListedDecision, offerCardLine, offerOutcomes } from './decisionFlow';
import { onDecisionsChanged } from './jobQueue';
import './conversation.css';

// Long threads draw their newest messages first and the rest as the founder scrolls up.
export const FIRST_DRAWN = 60;

export function useConversationView(engine: ConversationEngine) {
  return useSyncExternalStore(
    (fn) => engine.subscribe(fn),
    () => engine.getView(),
  );
}

/**
 * The project's decisions, read only while the thread holds a saved offer, so
 * that its card can tell a decision that was later undone or replaced. The
 * newest load's answer wins; a failed load keeps what was read before.
 */
function useListedDecisions(projectId: string, wanted: boolean): ListedDecision[] | null {
  const [listed, setListed] = useState<ListedDecision[] | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    let latest = 0;
    const load = () => {
      const mine = ++latest;
      truthListDecisions(projectId, null).then(
        (answer) => {
          if (!live || mine !== latest) return;
          const list = (answer as { decisions?: unknown } | null)?.decisions;
          setListed(Array.isArray(list) ? (list as ListedDecision[]) : []);
        },
        () => undefined,
      );
    };
    load();
    const stop = onDecisionsChanged((id) => {
      if (id === projectId) load();
    });
    return () => {
      live = false;
      stop();
    };
  }, [projectId, wanted]);
  return listed;
}

export function Conversation({ engine }: { engine: ConversationEngine }) {
  const view = useConversationView(engine);
  const outcomes = useMemo(() => offerOutcomes(view.messages), [view.messages]);
  const anySaved = [...outcomes.values()].some((o) => o.kind === 'saved');
  const listed = useListedDecisions(engine.projectId, anySaved);
  const [drawn, setDrawn] = useState(FIRST_DRAWN);
  const scroller = useRef<HTMLDivElement>(null);
  const top = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const busy = view.disabled || view.waiting !== null;

  useEffect(() => void ensureStyle('murn-breathe-keyframes', BREATHE_CSS), []);
  useEffect(() => setDrawn(FIRST_DRAWN), [view.threadId]);

  useEffect(() => {
    const el = top.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setDrawn((d) => d + FIRST_DRAWN);
      },
      { root: scroller.current, rootMargin: '400px 0px 0px 0px' },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [view.threadId, drawn >= view.messages.length]);

  // Whether the newest line is to stay in sight: set when the conversation scrolls to it, cleared
  // when the founder scrolls up to read.
  const pinned = useRef(true);
  useLayoutEffect(() => {
    pinned.current = true;
    end.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [view.messages, busy, view.threadId]);

  // Lines that grow after they were drawn (older messages drawn above, a text re-laid once its part has
  // loaded) leave the newest line in sight while it is pinned.
  useEffect(() => {
    const el = scroller.current;
    const column = el?.firstElementChild;
    if (!el || !column || typeof ResizeObserver === 'undefined') return;
    let lastTop = el.scrollTop;
    const onScroll = () => {
      if (el.scrollTop < lastTop - 2) pinned.current = false;
      if (el.scrollHeight - el.scrollTop - el.clientHeight < 48) pinned.current = true;
      lastTop = el.scrollTop;
    };
    const ro = new ResizeObserver(() => {
      if (pinned.current) el.scrollTop = el.scrollHeight;
      lastTop = el.scrollTop;
    });
    el.addEventListener('scroll', onScroll, { passive: true });
    ro.observe(column);
    return () => {
      el.removeEventListener('scroll', onScroll);
      ro.disconnect();
    };
  }, []);

  // When the band below grows (a notice, a taller text box), the newest line stays in sight.
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let last = el.clientHeight;
    const ro = new ResizeObserver(() => {
      const h = el.clientHeight;
      if (h < last && el.scrollHeight - el.scrollTop - h < last - h + 48) el.scrollTop = el.scrollHeight;
      last = h;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // A pressed button goes away with its offer. When the box is still usable (a build
  // that waits in the queue), the founder's typing goes to it, not to the page.
  const root = useRef<HTMLDivElement>(null);
  const press = (message: (typeof view.messages)[number]) => {
    engine.pressAction(message);
    requestAnimationFrame(() => {
      const box = root.current?.querySelector<HTMLTextAreaElement>('[data-composer-input]');
      const a = document.activeElement;
      if (box && !box.disabled && (!a || a === document.body || !a.isConnected)) box.focus();
    });
  };

  const first = Math.max(0, view.messages.length - drawn);
  const shown = view.messages.slice(first);
  const s = view.state;

  return (
    <div className="murn-conversation" data-conversation={view.threadId} ref={root}>
      <div className="murn-chat-scroll" ref={scroller}>
        <div className="murn-chat-column" data-chat-column="">
          {first > 0 && <div ref={top} className="murn-chat-earlier" data-earlier-messages={first} />}
          {shown.map((m, i) => {
            const outcome = outcomes.get(first + i);
            return (
              <MessageView
                key={first + i}
                message={m}
                actionDisabled={view.actionDisabled}
                onAction={press}
                offerLine={outcome ? offerCardLine(outcome, view.threadId, m.content, listed) : null}
              />
            );
          })}
          {view.showCompactBanner && (
            <div className="murn-compact-banner" data-compact-banner="">
              <p>{COMPACT_BANNER}</p>
              <ActionButton label="Yes, compact" variant="gate" onClick={() => void engine.compact()} />
            </div>
          )}
          {s.isPlanning ? (
            <div className="murn-status" data-status-line="planning">
              <DiamondIcon size={12} /> Thinking it through…
            </div>
          ) : s.isReplying || s.isBuilding ? (
            <div className="murn-status murn-breathe" data-status-line="thinking">
              Thinking…
            </div>
          ) : view.operation === 'compact' ? (
            <div className="murn-status murn-breathe" data-status-line="compacting">
              Compacting…
            </div>
          ) : null}
          {view.slowLine && <div className="murn-status-slow">{view.slowLine}</div>}
          {view.waiting && (
            <div className="murn-waiting" data-waiting-line="">
              <span>{view.waiting.text}</span>{' '}
              <button type="button" className="murn-link-button" onClick={() => engine.cancelWaiting(view.waiting!.jobId)}>
                Stop
              </button>
            </div>
          )}
          <div ref={end} className="murn-chat-end" />
        </div>
      </div>
      <div className="murn-composer-band">
        <div className="murn-chat-column">
          {view.saveFailed && <div className="murn-band-line murn-error-text">{SAVE_FAILED_LINE}</div>}
          {view.notice && <div className="murn-band-line">{view.notice}</div>}
          <Composer
            boardroom={view.boardroom}
            executor={view.executor}
            onSetBoardroom={(m) => engine.setBoardroom(m)}
            onSetExecutor={(m) => engine.setExecutor(m)}
            onSend={(t, typed) => engine.send(t, typed)}
            onPlan={(t) => engine.plan(t)}
            disabled={view.disabled}
            isBuilding={s.isBuilding}
            isPlanning={s.isPlanning}
            onStop={() => engine.stop()}
            threadId={view.threadId}
          />
        </div>
      </div>
    </div>
  );
}

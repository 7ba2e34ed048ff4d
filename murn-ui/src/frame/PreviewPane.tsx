// The Preview tab: every plan-and-build cycle of the visible thread, one after another. It keeps
// a scroll place per thread and brings a new or newly built cycle into view.

import { useLayoutEffect, useRef } from 'react';
import type { Blueprint, BuildCycle, BuildResult } from '../conversation/types';
import { BuildCard, PlanPreview } from '../lazyParts/projectParts';

export interface PreviewState {
  cycles: BuildCycle[];
  plan: Blueprint | null;
  result: BuildResult | null;
  error: string | null;
  /** The thread the cycles belong to, as the conversation reported them. */
  threadId: string;
}

// How long after a new or newly built cycle the pane keeps it in its aim while parts draw.
const SETTLE_MS = 1500;

const cycleKey = (c: BuildCycle) => `${c.blueprint?.id ?? ''}\n${c.timestamp}`;
const isClosed = (c: BuildCycle) => c.result !== null || c.error !== null;

/** The cycles shown: the conversation's, or its lone plan, result or error as one cycle. */
export function shownCycles({ cycles, plan, result, error }: PreviewState): BuildCycle[] {
  if (cycles.length > 0) return cycles;
  return plan || result || error ? [{ blueprint: plan, result, error, timestamp: '', completed_at: null }] : [];
}

export function PreviewPane({
  preview,
  projectPath,
  hidden,
  places,
}: {
  preview: PreviewState;
  projectPath: string;
  hidden: boolean;
  /** Scroll places by thread id, kept by the workspace so that they outlive the pane. */
  places: Map<string, number>;
}) {
  const pane = useRef<HTMLDivElement>(null);
  const shown = shownCycles(preview);
  const thread = preview.threadId;
  const seen = useRef<{ thread: string; closed: Map<string, boolean>; waiting: boolean } | null>(null);
  const aiming = useRef<{ aim: () => void; until: number } | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const watcher = () => {
    if (!observer.current && typeof ResizeObserver !== 'undefined') {
      observer.current = new ResizeObserver(() => {
        const a = aiming.current;
        if (a && Date.now() < a.until) a.aim();
        else aiming.current = null;
      });
    }
    return observer.current;
  };
  useLayoutEffect(() => () => observer.current?.disconnect(), []);

  useLayoutEffect(() => {
    const el = pane.current;
    if (!el || hidden) return;
    const closed = new Map(shown.map((c) => [cycleKey(c), isClosed(c)]));
    const before = seen.current;
    seen.current = { thread, closed, waiting: false };
    if (!before || before.thread !== thread) {
      // Another thread (or the pane shown again): its own place; cycles that come later jump once more.
      aiming.current = null;
      el.scrollTop = places.get(thread) ?? 0;
      seen.current.waiting = shown.length === 0;
      return;
    }
    if (before.waiting && shown.length > 0) {
      el.scrollTop = places.get(thread) ?? 0;
      return;
    }
    // The newest cycle that was added, or else one that has just been built or has failed.
    let target = -1;
    shown.forEach((c, i) => {
      const key = cycleKey(c);
      if (!before.closed.has(key) || (isClosed(c) && before.closed.get(key) === false)) target = i;
    });
    if (target < 0) return;
    const css = `[data-cycle="${target}"] ${isClosed(shown[target]) ? '[data-cycle-build]' : '[data-cycle-plan]'}`;
    const aim = () => {
      const part = el.querySelector<HTMLElement>(css);
      if (!part) return;
      const top = part.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop - paddingTop(el);
      if (typeof el.scrollTo === 'function') el.scrollTo({ top, behavior: 'smooth' });
      else el.scrollTop = top;
    };
    aim();
    // Parts drawn a moment later move the target; it is aimed at again while they settle.
    aiming.current = { aim, until: Date.now() + SETTLE_MS };
    const list = el.querySelector('.murn-cycles');
    if (list) watcher()?.observe(list);
    // Only a change of what is shown counts; `shown` is made anew on every drawing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [thread, hidden, preview.cycles, preview.plan, preview.result, preview.error]);

  // A hidden pane forgets where it was; the next showing starts from the remembered place.
  useLayoutEffect(() => {
    if (!hidden) return;
    seen.current = null;
    aiming.current = null;
  }, [hidden]);

  return (
    <div
      ref={pane}
      className="murn-preview-pane"
      role="tabpanel"
      aria-label="Preview"
      data-preview-pane=""
      hidden={hidden}
      onScroll={(e) => places.set(thread, e.currentTarget.scrollTop)}
    >
      {shown.length === 0 ? (
        <p className="murn-preview-empty">
          Tell me what you'd like made or changed. I'll make a short plan and ask before I build anything.
        </p>
      ) : (
        <div className="murn-cycles">
          {shown.map((c, i) => (
            <div className="murn-cycle" key={`${cycleKey(c)}-${i}`} data-cycle={i}>
              <div data-cycle-plan="">{c.blueprint && <PlanPreview plan={c.blueprint} />}</div>
              {c.result === null && c.error === null ? (
                <p className="murn-cycle-pending">{i === shown.length - 1 ? 'Not built yet' : 'Planned, never built'}</p>
              ) : (
                <div data-cycle-build="">
                  <BuildCard result={c.result} error={c.error} projectPath={projectPath} />
                </div>
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function paddingTop(el: HTMLElement): number {
  const v = parseFloat(getComputedStyle(el).paddingTop);
  return Number.isFinite(v) ? v : 0;
}

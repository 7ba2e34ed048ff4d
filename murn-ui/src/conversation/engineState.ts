// The conversation's own state, which its rooms (sending, builds, decision
// replies, compaction) work on: the thread store, the thread operations, the
// saves and the view the column draws.

import { sessionSave } from '../native/commands';
import { type CatalogueEntry, fallbackBuilder, fallbackPlanner, nameTheAi, type RolePair } from '../native/models';
import { noteToLog } from '../plain/plainWords';
import { plain } from '../plain/plainText';
import { automaticTitle, compactionDue } from './history';
import { observeQueues, queueSnapshot, tryStart } from './jobQueue';
import { readMessages, recordModels, type SavedThread } from './records';
import { applyClosingRule } from './replies';
import { SaveQueue } from './saveQueue';
import { founder, removeButtons, type Thread, ThreadStore } from './threadStore';
import type { Blueprint, BuildCycle, BuildResult, Message, ThreadOperation, ThreadState } from './types';

export interface EngineCallbacks {
  onBlueprintGenerated?: (plan: Blueprint | null) => void;
  onExecutorResult?: (result: BuildResult | null, error: string | null) => void;
  onCyclesChanged?: (cycles: BuildCycle[]) => void;
  onSessionChange?: (threadId: string) => void;
  onSessionSaved?: () => void;
  onBusyChange?: (busy: boolean) => void;
  onWorkingThreads?: (ids: string[]) => void;
  /** A build of any thread ended with a build result. */
  onBuildResult?: () => void;
}

export interface WaitingLine {
  jobId: string;
  text: string;
}

/** What the conversation column draws for the visible thread. */
export interface ConversationView {
  threadId: string;
  messages: Message[];
  state: ThreadState;
  title: string;
  operation: ThreadOperation['kind'] | null;
  slowLine: string | null;
  waiting: WaitingLine | null;
  showCompactBanner: boolean;
  notice: string | null;
  saveFailed: boolean;
  /** "Yes, build" and the like wait while this thread is busy; another thread's build only queues them. */
  actionDisabled: boolean;
  boardroom: CatalogueEntry;
  executor: CatalogueEntry;
  disabled: boolean;
}

export const SLOW_LINE = 'The AI is taking longer than usual. You can keep waiting or press Stop.';
export const SAVE_FAILED_LINE =
  "I couldn't save this conversation. It's still on screen, but it will be lost if you close MURN. Sending another message tries to save it again.";
export const CLOSED_SAVE_NOTE = 'A result arrived after its project tab was closed; it was not saved over the thread.';

const SLOW_AFTER_MS: Record<ThreadOperation['kind'], number> = { chat: 45_000, plan: 90_000, build: 120_000, compact: 60_000 };

export const base36Now = () => Date.now().toString(36);
export const uuidOr = (prefix: string) =>
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : prefix + base36Now();

export class EngineState {
  readonly projectId: string;
  readonly projectPath: string;
  callbacks: EngineCallbacks;
  readonly store: ThreadStore;
  /** The composer's current models. */
  current: RolePair;
  notice: string | null = null;
  compactMark: number | null = null;
  /** Set by every send, plan, build, thread switch and new thread. */
  founderActed = false;
  closed = false;
  private saves: SaveQueue;
  private saveFailed = new Set<string>();
  private listeners = new Set<() => void>();
  private stopObserving: () => void = () => undefined;
  private lastBusy: boolean | null = null;
  private lastWorking = '';
  private view: ConversationView | null = null;

  constructor(projectId: string, projectPath: string, callbacks: EngineCallbacks, roles?: RolePair) {
    this.projectId = projectId;
    this.projectPath = projectPath;
    this.callbacks = callbacks;
    this.current = roles ?? { planner: fallbackPlanner, builder: fallbackBuilder };
    this.store = new ThreadStore(uuidOr(''));
    this.saves = new SaveQueue((threadId, saved) => this.saveEnded(threadId, saved));
    this.observeQueue();
  }

  /** Redraws whenever the project's job queue changes. */
  observeQueue(): void {
    this.stopObserving = observeQueues((pid) => {
      if (pid === this.projectId) this.changed();
    });
  }

  close(): void {
    this.closed = true;
    this.stopObserving();
    for (const t of this.store.all()) if (t.opTimer) clearTimeout(t.opTimer);
  }

  // ---- observing ----

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  getView(): ConversationView {
    if (!this.view) this.view = this.makeView();
    return this.view;
  }

  changed(): void {
    this.view = null;
    for (const fn of [...this.listeners]) fn();
    const snap = queueSnapshot(this.projectId);
    const busy = [...this.store.all()].some((t) => t.op) || snap.running !== null || snap.waiting.length > 0;
    if (busy !== this.lastBusy) {
      this.lastBusy = busy;
      this.callbacks.onBusyChange?.(busy);
    }
    const ids: string[] = [];
    for (const t of this.store.all()) if (t.op) ids.push(t.id);
    const runningThread = snap.running?.threadId;
    if (runningThread && this.store.has(runningThread) && !ids.includes(runningThread)) ids.push(runningThread);
    const key = ids.join('\n');
    if (key !== this.lastWorking) {
      this.lastWorking = key;
      this.callbacks.onWorkingThreads?.(ids);
    }
  }

  private makeView(): ConversationView {
    const t = this.visible;
    const snap = queueSnapshot(this.projectId);
    const resolved = this.resolved(t);
    let slowLine: string | null = null;
    if (t.op && t.slow) {
      const m = t.op.kind === 'build' ? resolved.builder : this.current.planner;
      slowLine = nameTheAi(SLOW_LINE, m.provider, m.id);
    }
    return {
      threadId: t.id,
      messages: t.messages,
      state: t.state,
      title: t.title,
      operation: t.op?.kind ?? null,
      slowLine,
      waiting: this.waitingLine(t, snap),
      showCompactBanner: !t.op && compactionDue(t.messages, this.current.planner.contextWindow, this.compactMark),
      notice: this.notice,
      saveFailed: this.saveFailed.has(t.id),
      actionDisabled: t.op !== null || snap.running?.threadId === t.id,
      boardroom: resolved.planner,
      executor: resolved.builder,
      disabled: t.state.isReplying || t.state.isPlanning || t.state.isBuilding || t.op !== null,
    };
  }

  private waitingLine(t: Thread, snap: ReturnType<typeof queueSnapshot>): WaitingLine | null {
    const mine = snap.waiting.filter((j) => j.kind === 'build' && j.threadId === t.id);
    if (mine.length === 0) return null;
    const job = mine[mine.length - 1];
    const r = snap.running;
    let text: string;
    if (!r) text = "I'll start this as soon as I've finished what I'm doing here.";
    else if (r.kind === 'build' && r.threadId === t.id) text = "I'll start this as soon as the build before it is done.";
    else if (r.kind === 'build') {
      // The other thread's name as it is now: it may have been renamed since its build was queued.
      const held = r.threadId !== null ? this.store.get(r.threadId) : undefined;
      const label = (held ? this.titleFor(held) : r.label).trim();
      text = label !== '' ? `I'll start this as soon as the build in "${label}" is done.` : "I'll start this as soon as the other build is done.";
    } else text = "I'll start this as soon as I've finished saving to your project's history.";
    return { jobId: job.id, text };
  }

  // ---- threads ----

  get visible(): Thread {
    return this.store.visible;
  }

  get visibleId(): string {
    return this.store.visibleId;
  }

  set visibleId(id: string) {
    this.store.visibleId = id;
  }

  /** The thread's own models, else the composer's. */
  resolved(t: Thread): RolePair {
    return { planner: t.choice.planner ?? this.current.planner, builder: t.choice.builder ?? this.current.builder };
  }

  /**
   * The thread `id` filled from its saved record, held without being shown: its models, name and,
   * unless `inMemory` (its messages are already held), its messages and build state.
   */
  holdRecord(id: string, record: SavedThread, inMemory: boolean): Thread {
    const t = this.store.heldOrNew(id);
    if (!(inMemory && record.provider === null)) {
      const models = recordModels(record);
      t.choice = { planner: t.choice.planner ?? models.planner, builder: t.choice.builder ?? models.builder };
    } else {
      t.choice = { planner: t.choice.planner ?? this.current.planner, builder: t.choice.builder ?? this.current.builder };
    }
    if (!inMemory) t.messages = readMessages(record.messages);
    t.title = record.title;
    t.titleManual = record.title !== '';
    if (!inMemory) {
      const plan = record.blueprint && typeof record.blueprint === 'object' ? (record.blueprint as Blueprint) : null;
      t.state = {
        ...t.state,
        blueprint: plan,
        result: record.result && typeof record.result === 'object' ? (record.result as BuildResult) : null,
        error: null,
        cycles: Array.isArray(record.cycles)
          ? (record.cycles.filter((c) => c && typeof c === 'object' && !Array.isArray(c)) as BuildCycle[])
          : [],
        lastBlueprintId: plan && typeof plan.id === 'string' ? plan.id : t.state.lastBlueprintId,
      };
    }
    return t;
  }

  titleFor(t: Thread): string {
    return t.title !== '' ? t.title : plain(automaticTitle(t.messages));
  }

  /** The one way a thread's messages change. */
  update(t: Thread, change: (messages: Message[]) => Message[], save: boolean): void {
    t.messages = ThreadStore.stamp(change(t.messages));
    if (save) t.lastSave = this.saveThread(t);
    this.changed();
  }

  setState(t: Thread, patch: Partial<ThreadState>): void {
    t.state = { ...t.state, ...patch };
    this.changed();
  }

  appendFounder(t: Thread, text: string, reply: string | null): void {
    this.update(t, (msgs) => applyClosingRule(msgs, [...removeButtons(msgs), founder(text)], reply), true);
  }

  /** The thread's plan, result and cycles to the preview panel. */
  showThreadPreview(t: Thread): void {
    this.callbacks.onBlueprintGenerated?.(t.state.blueprint);
    this.callbacks.onExecutorResult?.(t.state.result, null);
    this.callbacks.onCyclesChanged?.(t.state.cycles);
  }

  // ---- operations ----

  startOp(t: Thread, kind: ThreadOperation['kind'], extra: Partial<ThreadOperation> = {}): ThreadOperation {
    const op: ThreadOperation = { origin: t.id, kind, ...extra };
    this.pin(t);
    if (t.opTimer) clearTimeout(t.opTimer);
    t.op = op;
    t.slow = false;
    t.opTimer = setTimeout(() => {
      if (t.op === op) {
        t.slow = true;
        this.changed();
      }
    }, SLOW_AFTER_MS[kind]);
    this.changed();
    return op;
  }

  endOp(t: Thread, op: ThreadOperation | null, letQueueStart = true): void {
    if (op === null || t.op === op) {
      if (t.opTimer) clearTimeout(t.opTimer);
      t.opTimer = null;
      t.slow = false;
      t.op = null;
    }
    this.changed();
    if (letQueueStart) tryStart(this.projectId);
  }

  /** Each unset role takes the composer's current model and becomes the thread's own. */
  pin(t: Thread): void {
    t.choice = { planner: t.choice.planner ?? this.current.planner, builder: t.choice.builder ?? this.current.builder };
  }

  isThreadWorking(threadId: string): boolean {
    if (this.store.get(threadId)?.op) return true;
    const snap = queueSnapshot(this.projectId);
    return snap.running?.threadId === threadId || snap.waiting.some((j) => j.threadId === threadId);
  }

  // ---- saving ----

  /** Saves the thread as it is when its turn comes; answers whether this change reached disk. */
  saveThread(t: Thread): Promise<boolean> {
    if (!t.id) return Promise.resolve(false);
    return this.saves.save(t.id, () => this.sendSave(t));
  }

  private async sendSave(t: Thread): Promise<boolean> {
    if (this.closed) {
      noteToLog(CLOSED_SAVE_NOTE);
      return false;
    }
    // A thread out of view sends no title, so the name the service holds
    // (perhaps given in the sidebar meanwhile) stays.
    let title = '';
    if (t.id === this.visibleId) {
      if (t.title === '' && !t.titleManual) {
        const auto = plain(automaticTitle(t.messages));
        if (auto !== '') t.title = auto;
      }
      title = t.title;
    }
    const models = this.resolved(t);
    const status = await sessionSave({
      projectId: this.projectId,
      sessionId: t.id,
      provider: models.planner.provider,
      model: models.planner.id,
      title,
      messages: t.messages,
      blueprint: t.state.blueprint,
      result: t.state.result,
      cycles: t.state.cycles,
      builderProvider: models.builder.provider,
      builderModel: models.builder.id,
    });
    return !!status && typeof status.status === 'string' && !status.status.startsWith('error');
  }

  private saveEnded(threadId: string, saved: boolean): void {
    if (saved) this.saveFailed.delete(threadId);
    else this.saveFailed.add(threadId);
    this.changed();
    if (saved) this.callbacks.onSessionSaved?.();
  }
}

// The conversation of one open project: its threads in memory, chat turns,
// plans, builds, decisions by reply, thread saves and compaction. A plain
// class, so it runs and is tested without a page; `useConversation` is its
// thin React side.

import {
  architectPlan,
  chatSend,
  executorRun,
  executorStop,
  planBuildCheck,
  planKeyToReveal,
  restoreInterruptedBuild,
  revealPlanKey,
  sessionList,
  sessionLoad,
  sessionSave,
  truthCreateDecision,
  verifyReceipt,
} from '../native/commands';
import {
  type CatalogueEntry,
  fallbackBuilder,
  fallbackPlanner,
  MODEL_ROLES_KEY,
  nameTheAi,
  rolesToStored,
  type RolePair,
} from '../native/models';
import { chooseDefaultRoles } from '../native/roles';
import type { ChatResponse, HistoryMessage } from '../native/types';
import { noteToLog } from '../plain/plainWords';
import {
  automaticTitle,
  COMPACTED_MARK,
  compactionDue,
  findPlanRequest,
  historyWindow,
  lookedAtLine,
  sendableEntries,
  SUMMARY_INSTRUCTION,
  toHistoryAndMessage,
} from './history';
import {
  cancelJob,
  enqueue,
  observeQueues,
  queueSnapshot,
  raiseDecisionsChanged,
  runSaveJob,
  tryStart,
} from './jobQueue';
import { afterReply, decisionDraft, type DecisionSave, saveFailureLine } from './decisionFlow';
import { outcomeLine, receiptIdOf, recordWarnings, saysNothingChanged, type NoteOutcome } from './outcome';
import { plain } from '../plain/plainText';
import { readMessages, readRecord, recordModels, type SavedThread } from './records';
import {
  applyClosingRule,
  BUILD_NEVER_STARTED,
  buildBlock,
  INTERRUPTED_BEFORE_WRITING,
  classifyReply,
  cleanUpContent,
  decisionHistorySentence,
  findOpenOffer,
  isOfferTalk,
  isPlanOfferLine,
  NO_CHANGE_LINE,
  NO_FILES_PARAGRAPH,
  nodeIdFor,
  noteOrChangeHistorySentence,
  OFFER_NONE_CAME,
  OFFER_TOO_LONG,
  OFFER_UNREADABLE,
  OFFER_UNSHOWABLE,
  PAGE_BROKE_OPENINGS,
  passesGoAhead,
  passesPlainYes,
  passesYes,
  readHistory,
  REPLY_NOT_KEPT,
  SAVE_FAILED,
  SAVED_LINE,
  SHALL_I_BUILD,
  STOPPED_BUILD,
  STOPPED_BUILD_SIGNER,
  STOPPED_PLAN,
  WAS_THAT_A_YES,
  type Proposal,
} from './replies';
import { SaveQueue } from './saveQueue';
import {
  buildAction,
  BUTTON_BUILD,
  founder,
  line,
  markFounder,
  newestFounderSentAt,
  removeButtons,
  type Thread,
  ThreadStore,
} from './threadStore';
import {
  type Blueprint,
  type BuildApproval,
  type BuildCycle,
  type BuildResult,
  type Message,
  type MessageAction,
  type ThreadOperation,
  type ThreadState,
} from './types';

export { BUTTON_BUILD } from './threadStore';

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

export const BUTTON_REVEAL = 'Show in file manager';
export const SLOW_LINE = 'The AI is taking longer than usual. You can keep waiting or press Stop.';
export const SAVE_FAILED_LINE =
  "I couldn't save this conversation. It's still on screen, but it will be lost if you close MURN. Sending another message tries to save it again.";
export const PLAN_HINT = "Add what you'd like planned after /plan, for example: /plan a landing page with an email signup form.";
export const NOTHING_TO_BUILD = "Nothing to build yet. Ask me for a change first, and I'll make a plan.";
export const NO_PLAN_CAME = 'Nothing came back, so no plan was made. Ask for the plan again.';
export const NO_BUILD_ANSWER =
  "No answer came back from this build, so there's no way to tell whether anything changed. Look at your project before you build again.";
export const OPEN_FAILED = "I couldn't open this thread. It may have been deleted or damaged.";
export const CLOSED_SAVE_NOTE = 'A result arrived after its project tab was closed; it was not saved over the thread.';
const COMPACT_BACKUP_FAILED =
  "I couldn't compact the conversation just now, because saving a backup failed. Nothing was changed. Your conversation is intact. You can try again.";
const COMPACT_NO_SUMMARY =
  "I couldn't compact the conversation just now, because the summary didn't come through. Nothing was changed. Your conversation is intact. You can try again.";
const COMPACT_CHANGED =
  "I couldn't compact the conversation just now, because it changed while I was summarising it. Nothing was changed. Your conversation is intact. You can try again.";
const COMPACT_FAILED = 'Something went wrong while compacting. Nothing was changed. Your conversation is intact. You can try again.';

const SLOW_AFTER_MS: Record<ThreadOperation['kind'], number> = { chat: 45_000, plan: 90_000, build: 120_000, compact: 60_000 };

const base36Now = () => Date.now().toString(36);
const uuidOr = (prefix: string) =>
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : prefix + base36Now();
const planChangesFiles = (plan: Blueprint) =>
  (plan.steps ?? []).some((s) => [...(s.files_to_create ?? []), ...(s.files_to_modify ?? [])].some((p) => typeof p === 'string' && p.trim() !== ''));

function planOpening(plan: Blueprint): string {
  const summary = (plan.summary ?? '').replace(/\s+/g, ' ').trim();
  if (summary !== '') return summary;
  const title = (plan.title ?? '').replace(/\s+/g, ' ').trim().replace(/[.!?:;]+$/, '');
  if (title === '') return "I'll make the change you asked for.";
  return `I'll ${title.charAt(0).toLowerCase()}${title.slice(1)}.`;
}

function readProposal(value: unknown): Proposal | null {
  if (!value || typeof value !== 'object') return null;
  const p = value as Record<string, unknown>;
  return { title: String(p.title ?? ''), decision: String(p.decision ?? ''), rationale: String(p.rationale ?? '') };
}


export class ConversationEngine {
  readonly projectId: string;
  readonly projectPath: string;
  private callbacks: EngineCallbacks;
  private store: ThreadStore;
  private saves: SaveQueue;
  private current: RolePair;
  private notice: string | null = null;
  private compactMark: number | null = null;
  private saveFailed = new Set<string>();
  private founderActed = false;
  private closed = false;
  private started = false;
  private listeners = new Set<() => void>();
  private stopObserving: () => void;
  private lastBusy: boolean | null = null;
  private lastWorking = '';
  private view: ConversationView | null = null;

  constructor(projectId: string, projectPath: string, callbacks: EngineCallbacks = {}, roles?: RolePair) {
    this.projectId = projectId;
    this.projectPath = projectPath;
    this.callbacks = callbacks;
    this.current = roles ?? { planner: fallbackPlanner, builder: fallbackBuilder };
    this.store = new ThreadStore(uuidOr(''));
    this.saves = new SaveQueue((threadId, saved) => this.saveEnded(threadId, saved));
    this.stopObserving = observeQueues((pid) => {
      if (pid === this.projectId) this.changed();
    });
  }

  setCallbacks(callbacks: EngineCallbacks): void {
    this.callbacks = callbacks;
  }

  // ---- observing ----

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  get visibleThreadId(): string {
    return this.visibleId;
  }

  getView(): ConversationView {
    if (!this.view) this.view = this.makeView();
    return this.view;
  }

  private changed(): void {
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

  private get visible(): Thread {
    return this.store.visible;
  }

  private get visibleId(): string {
    return this.store.visibleId;
  }

  private set visibleId(id: string) {
    this.store.visibleId = id;
  }

  private resolved(t: Thread): RolePair {
    return { planner: t.choice.planner ?? this.current.planner, builder: t.choice.builder ?? this.current.builder };
  }

  private titleFor(t: Thread): string {
    return t.title !== '' ? t.title : plain(automaticTitle(t.messages));
  }

  /** The one way a thread's messages change. */
  private update(t: Thread, change: (messages: Message[]) => Message[], save: boolean): void {
    t.messages = ThreadStore.stamp(change(t.messages));
    if (save) t.lastSave = this.saveThread(t);
    this.changed();
  }

  private setState(t: Thread, patch: Partial<ThreadState>): void {
    t.state = { ...t.state, ...patch };
    this.changed();
  }

  private appendFounder(t: Thread, text: string, reply: string | null): void {
    this.update(t, (msgs) => applyClosingRule(msgs, [...removeButtons(msgs), founder(text)], reply), true);
  }

  // ---- operations ----

  private startOp(t: Thread, kind: ThreadOperation['kind'], extra: Partial<ThreadOperation> = {}): ThreadOperation {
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

  private endOp(t: Thread, op: ThreadOperation | null, letQueueStart = true): void {
    if (op === null || t.op === op) {
      if (t.opTimer) clearTimeout(t.opTimer);
      t.opTimer = null;
      t.slow = false;
      t.op = null;
    }
    this.changed();
    if (letQueueStart) tryStart(this.projectId);
  }

  private pin(t: Thread): void {
    t.choice = { planner: t.choice.planner ?? this.current.planner, builder: t.choice.builder ?? this.current.builder };
  }

  isThreadWorking(threadId: string): boolean {
    if (this.store.get(threadId)?.op) return true;
    const snap = queueSnapshot(this.projectId);
    return snap.running?.threadId === threadId || snap.waiting.some((j) => j.threadId === threadId);
  }

  showNotice(text: string): void {
    this.notice = text;
    this.changed();
  }

  // ---- start, switching and closing ----

  /** The start sequence: model choice, then the project's newest thread unless the founder acted first. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    const t0 = this.visible;
    this.callbacks.onSessionChange?.(t0.id);
    const roles = chooseDefaultRoles().then((roles) => {
      this.current = roles;
      const t = this.visible;
      t.choice = { planner: t.choice.planner ?? roles.planner, builder: t.choice.builder };
      this.changed();
    });
    try {
      const list = await sessionList(this.projectId);
      const first = list[0];
      if (first && typeof first.id === 'string' && first.id !== '') {
        const record = readRecord(await sessionLoad(this.projectId, first.id));
        await roles;
        if (record && !this.founderActed && !this.closed) {
          if (this.openRecord(first.id, record, null, false)) this.callbacks.onSessionChange?.(first.id);
        }
      }
    } catch {
      // The start stays on its new empty thread.
    }
    await roles;
    await this.tellInterruptedBuild();
  }

  /** A build killed before this start: its put-back line on its thread, with a way to build it again. */
  private async tellInterruptedBuild(): Promise<void> {
    const restored = await restoreInterruptedBuild(this.projectPath, this.projectId);
    if (this.closed) return;
    if (!restored) {
      this.tellUnansweredBuild(this.visible);
      return;
    }
    const t = (restored.threadId && this.store.get(restored.threadId)) || this.visible;
    const extra = restored.blueprintId ? { action: buildAction(restored.blueprintId) } : {};
    this.update(t, (msgs) => [...msgs, line(restored.putBack, extra)], true);
  }

  /** A thread saved while its build ran, and the build never answered: the process ended before it wrote. */
  private tellUnansweredBuild(t: Thread): void {
    const blueprintId = t.state.lastBlueprintId;
    const last = t.messages[t.messages.length - 1];
    const before = t.messages[t.messages.length - 2];
    if (!blueprintId || !last || last.role !== 'user' || this.isThreadWorking(t.id)) return;
    const goAhead =
      last.content === BUTTON_BUILD ||
      (before?.role === 'assistant' && isPlanOfferLine(before.content) && passesGoAhead(last.content));
    if (!goAhead) return;
    this.update(t, (msgs) => [...msgs, line(INTERRUPTED_BEFORE_WRITING, { action: buildAction(blueprintId) })], true);
  }

  /** Undoes a close (a component mounted again); the start sequence runs once. */
  open(): void {
    if (!this.closed) return;
    this.closed = false;
    this.stopObserving = observeQueues((pid) => {
      if (pid === this.projectId) this.changed();
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.stopObserving();
    for (const t of this.store.all()) if (t.opTimer) clearTimeout(t.opTimer);
  }

  private openRecord(id: string, record: SavedThread, inMemory: Message[] | null, keepState: boolean): boolean {
    if (!inMemory && !keepState && record.messages.length === 0) return false;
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
    this.visibleId = id;
    this.showThreadPreview(t);
    this.changed();
    return true;
  }

  private showThreadPreview(t: Thread): void {
    this.callbacks.onBlueprintGenerated?.(t.state.blueprint);
    this.callbacks.onExecutorResult?.(t.state.result, null);
    this.callbacks.onCyclesChanged?.(t.state.cycles);
  }

  async switchToThread(id: string): Promise<void> {
    this.founderActed = true;
    let record: SavedThread | null = null;
    try {
      record = readRecord(await sessionLoad(this.projectId, id));
    } catch {
      record = null;
    }
    const held = this.store.get(id);
    if (!record && !held) {
      this.update(this.visible, (msgs) => [...msgs, line(OPEN_FAILED, { isError: true })], false);
      return;
    }
    const rec: SavedThread = record ?? {
      title: held!.title,
      messages: [],
      blueprint: null,
      result: null,
      cycles: [],
      provider: null,
      model: null,
      builderProvider: null,
      builderModel: null,
    };
    this.openRecord(id, rec, held ? held.messages : null, true);
    const t = this.store.get(id)!;
    if (!record) t.titleManual = true;
    this.notice = null;
    this.compactMark = null;
    this.showThreadPreview(t);
    this.changed();
    this.callbacks.onSessionChange?.(id);
  }

  startNewThread(id?: string): void {
    this.founderActed = true;
    this.resetForProject(id);
    this.notice = null;
    this.showThreadPreview(this.visible);
    this.changed();
  }

  resetForProject(id?: string): void {
    const t = this.store.make(id ?? uuidOr(''));
    this.visibleId = t.id;
    this.compactMark = null;
    this.changed();
    this.callbacks.onSessionChange?.(t.id);
  }

  /** A name given in the sidebar: held for the thread, visible or not, and sent with its later saves. */
  setThreadTitle(title: string, automatic = false, threadId = this.visibleId): void {
    const t = this.store.get(threadId);
    if (!t) return;
    // Held as the service stores it.
    t.title = plain(title);
    t.titleManual = !automatic;
    this.changed();
  }

  async automaticTitleFor(threadId: string): Promise<string> {
    const t = this.store.get(threadId);
    if (t && t.messages.length > 0) return automaticTitle(t.messages);
    try {
      const record = readRecord(await sessionLoad(this.projectId, threadId));
      return record ? automaticTitle(readMessages(record.messages)) : '';
    } catch {
      return '';
    }
  }

  // ---- models ----

  setBoardroom(model: CatalogueEntry): void {
    this.current = { ...this.current, planner: model };
    this.pickRole(model, 'planner');
  }

  setExecutor(model: CatalogueEntry): void {
    this.current = { ...this.current, builder: model };
    this.pickRole(model, 'builder');
  }

  private pickRole(model: CatalogueEntry, role: 'planner' | 'builder'): void {
    const t = this.visible;
    t.choice = { ...t.choice, [role]: model };
    if (t.messages.length > 0) t.lastSave = this.saveThread(t);
    try {
      window.localStorage.setItem(MODEL_ROLES_KEY, rolesToStored(this.current));
    } catch {
      // Storage failures change nothing here.
    }
    this.changed();
  }

  // ---- saving ----

  /** Saves the thread as it is when its turn comes; answers whether this change reached disk. */
  private saveThread(t: Thread): Promise<boolean> {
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

  // ---- sending ----

  /** The composer's send (the text trimmed, and as typed); false when the visible thread is busy. */
  send(text: string, typed = text): boolean {
    const t = this.visible;
    if (t.op) return false;
    this.founderActed = true;
    this.notice = null;
    if (compactionDue(t.messages, this.current.planner.contextWindow, this.compactMark)) this.compactMark = t.messages.length;
    const cls = classifyReply(t.messages, text);
    if (cls === 'yes') {
      void this.saveDecisionByReply(t, text);
      return true;
    }
    if (cls === 'ask') {
      this.update(t, (msgs) => [...removeButtons(msgs), founder(text), line(WAS_THAT_A_YES)], true);
      return true;
    }
    if (cls === 'closeQuietly') {
      this.appendFounder(t, text, null);
      return true;
    }
    const last = t.messages[t.messages.length - 1];
    // A typed go-ahead counts only under a plan offer; other lines with a "Yes, build" button take a tap.
    if (last && last.role === 'assistant' && last.action?.kind === 'build' && isPlanOfferLine(last.content) && passesGoAhead(text)) {
      this.askForBuild(last.action.blueprintId, text, 'typed');
      return true;
    }
    // "/plan " with nothing after it reaches here trimmed to "/plan"; "/plan" alone is a chat message.
    if (text.startsWith('/plan ') || (text === '/plan' && /^\s*\/plan\s/.test(typed))) {
      const rest = text.slice(5).trim();
      if (rest === '') {
        this.appendFounder(t, text, text);
        this.update(t, (msgs) => [...msgs, line(PLAN_HINT)], true);
      } else void this.planRequest(rest, text, historyWindow(t.messages), false, t);
      return true;
    }
    if (text.startsWith('/execute')) {
      const id = text.slice(8).trim();
      const target = id !== '' ? id : t.state.lastBlueprintId;
      if (target) this.askForBuild(target, text, 'command');
      else {
        this.appendFounder(t, text, text);
        this.update(t, (msgs) => [...msgs, line(NOTHING_TO_BUILD)], true);
      }
      return true;
    }
    void this.chatTurn(text);
    return true;
  }

  /** The composer's plan; false when the visible thread is busy. */
  plan(text: string): boolean {
    const t = this.visible;
    if (t.op) return false;
    this.founderActed = true;
    this.notice = null;
    void this.planRequest(text, text, historyWindow(t.messages), false, t);
    return true;
  }

  async chatTurn(text: string, origin?: Thread, alreadyIn = false): Promise<void> {
    const t = origin ?? this.visible;
    if (t.op) return;
    const stop = t.stopCount;
    if (!alreadyIn) this.appendFounder(t, text, text);
    const { history, message } = toHistoryAndMessage(historyWindow(t.messages));
    const sentAt = newestFounderSentAt(t.messages);
    const op = this.startOp(t, 'chat', { sentAt });
    this.setState(t, { isReplying: true });
    const model = this.current.planner;
    const answer: ChatResponse = await chatSend({
      provider: model.provider,
      model: model.id,
      message,
      history,
      projectId: this.projectId,
      threadId: t.id,
    });
    if (t.stopCount !== stop) return;
    const proposal = answer.error ? null : readProposal(answer.proposal);
    if (answer.error) {
      const msg = answer.error.message;
      this.update(t, (msgs) => [...markFounder(msgs, sentAt, 'sendFailed'), line(msg, { isError: true })], true);
    } else {
      const added: Message[] = [];
      if (!(answer.plan_requested && !proposal)) {
        const content = answer.content ?? '';
        const talk = isOfferTalk(content);
        const cleaned = proposal || answer.proposal_rejected || talk ? cleanUpContent(content, proposal) : null;
        if (cleaned === null) added.push(line(content));
        else if (cleaned !== '') added.push(line(cleaned));
        if (answer.proposal_rejected && !proposal) added.push(line(OFFER_UNREADABLE));
        else if (!proposal && !answer.proposal_rejected && talk) added.push(line(OFFER_NONE_CAME));
      }
      const looked = lookedAtLine(answer.files_read, answer.files_refused);
      if (looked && added.length > 0) added[added.length - 1] = { ...added[added.length - 1], lookedAt: looked };
      this.update(t, (msgs) => [...msgs, ...added], true);
    }
    this.setState(t, { isReplying: false });
    this.endOp(t, op, false);
    if (!answer.error) {
      if (proposal) this.offerProposal(t, proposal);
      else if (answer.proposal_rejected) noteToLog(`A Boardroom reply's decision block could not be read (project ${this.projectId}).`);
      if (answer.plan_requested && !proposal && !t.op) {
        const found = findPlanRequest(t.messages);
        if (found) void this.planRequest(found.request, null, found.history, true, t);
      }
    }
    tryStart(this.projectId);
  }

  private offerProposal(t: Thread, proposal: Proposal): void {
    const block = buildBlock(proposal.title, proposal.decision, proposal.rationale);
    const text = block.ok ? block.text : block.reason === 'unshowable' ? OFFER_UNSHOWABLE : OFFER_TOO_LONG;
    this.update(t, (msgs) => [...applyClosingRule(msgs, msgs, null), line(text)], true);
    if (!block.ok) {
      noteToLog(
        `A Boardroom-proposed decision was over the length MURN shows, or held characters it never offers, and was not offered (project ${this.projectId}).`,
      );
    }
  }

  async planRequest(
    request: string,
    requestLine: string | null,
    history: HistoryMessage[] | null,
    automatic: boolean,
    thread?: Thread,
  ): Promise<void> {
    if (request.trim() === '') return;
    const t = thread ?? this.visible;
    if (t.op) return;
    const stop = t.stopCount;
    if (requestLine !== null) this.appendFounder(t, requestLine, requestLine);
    else this.update(t, removeButtons, false);
    const sentAt = requestLine !== null || automatic ? newestFounderSentAt(t.messages) : null;
    const op = this.startOp(t, 'plan', { sentAt });
    this.setState(t, { isPlanning: true });
    const turns = [...(history ?? historyWindow(t.messages))];
    const prev = t.state.blueprint;
    if (prev && prev.request === request) {
      const { title, overview, estimated_complexity, steps } = prev;
      turns.push({
        role: 'assistant',
        content: `Here is the plan I produced last time for this same request:\n\n${JSON.stringify({ title, overview, estimated_complexity, steps }, null, 1)}`,
      });
    }
    const model = this.current.planner;
    const answer = await architectPlan({
      provider: model.provider,
      model: model.id,
      request,
      projectId: this.projectId,
      history: turns,
      threadId: t.id,
    });
    if (t.stopCount !== stop) return;
    const plan = answer.blueprint && typeof answer.blueprint === 'object' ? (answer.blueprint as Blueprint) : null;
    if (answer.error || !plan) {
      const text = answer.error || NO_PLAN_CAME;
      this.update(t, (msgs) => [...markFounder(msgs, sentAt, 'sendFailed'), line(text, { isError: true })], true);
      this.setState(t, { isPlanning: false });
      this.endOp(t, op);
      return;
    }
    if (t.id === this.visibleId) this.callbacks.onBlueprintGenerated?.(plan);
    const changes = planChangesFiles(plan);
    let refusal: string | null = null;
    if (changes) {
      refusal = await planBuildCheck(this.projectId, plan.id);
      if (t.stopCount !== stop) return;
    }
    const buildable = changes && !refusal;
    const cycles = [...t.state.cycles];
    const last = cycles[cycles.length - 1];
    if (!(last && last.result === null && last.error === null && last.blueprint?.id === plan.id)) {
      cycles.push({ blueprint: plan, result: null, error: null, timestamp: new Date().toISOString(), completed_at: null });
    }
    this.setState(t, {
      lastBlueprintId: buildable ? plan.id : t.state.lastBlueprintId,
      cycles,
      blueprint: plan,
      result: null,
      error: null,
    });
    if (t.id === this.visibleId) this.callbacks.onCyclesChanged?.(cycles);
    const opening = planOpening(plan);
    const offer = refusal
      ? line(refusal, { isError: true })
      : buildable
        ? line(`${opening} ${SHALL_I_BUILD}`, { action: buildAction(plan.id) })
        : line(`${opening}\n\n${NO_FILES_PARAGRAPH}`);
    this.update(t, (msgs) => [...msgs, offer], true);
    this.setState(t, { isPlanning: false });
    this.endOp(t, op);
  }

  // ---- stop ----

  stop(): void {
    const t = this.visible;
    const save = t.decisionSave;
    if (!this.stopDecisionSave(t)) return;
    t.stopCount += 1;
    const op = t.op;
    if (op?.kind === 'build' && op.buildId) void executorStop(op.buildId);
    t.state = { ...t.state, isReplying: false, isPlanning: false, isBuilding: false };
    this.endOp(t, null);
    if (op && (op.kind === 'chat' || op.kind === 'plan')) {
      this.update(
        t,
        (msgs) => {
          const marked = markFounder(msgs, op.sentAt, 'sendStopped');
          if (save) return afterReply(marked, save, SAVE_FAILED);
          return op.kind === 'plan' ? [...marked, line(STOPPED_PLAN)] : marked;
        },
        true,
      );
    }
  }

  cancelWaiting(jobId: string): void {
    cancelJob(this.projectId, jobId);
  }

  // ---- builds ----

  /** "Yes, build", a typed go-ahead or "/execute". */
  askForBuild(blueprintId: string, text: string, via: BuildApproval['via']): void {
    const t = this.visible;
    if (t.op) return;
    this.founderActed = true;
    this.appendFounder(t, text, text);
    t.approvals.set(blueprintId, { text, sent_at: newestFounderSentAt(t.messages), via });
    const buildId = uuidOr('build-');
    this.pin(t);
    void enqueue(
      this.projectId,
      { id: buildId, threadId: t.id, kind: 'build', label: this.titleFor(t), canStart: () => t.op === null },
      () => this.buildRun(t, blueprintId, buildId),
    ).then(
      (outcome) => {
        if (outcome.ran) return;
        t.approvals.delete(blueprintId);
        this.update(t, (msgs) => [...msgs, line(BUILD_NEVER_STARTED, { action: buildAction(blueprintId) })], true);
      },
      () => undefined,
    );
    this.changed();
  }

  private finishBuild(t: Thread, op: ThreadOperation, message: Message, putBack: string | null): void {
    // What was put back of an earlier, interrupted build is told before this build's outcome.
    this.update(t, (msgs) => [...msgs, ...(putBack ? [line(putBack)] : []), message], true);
    t.state = { ...t.state, isBuilding: false };
    this.endOp(t, op);
  }

  private async buildRun(t: Thread, blueprintId: string, buildId: string): Promise<void> {
    const stop = t.stopCount;
    const op = this.startOp(t, 'build', { buildId });
    this.setState(t, { isBuilding: true });
    const builder = this.resolved(t).builder;
    const answer = await executorRun({
      projectPath: this.projectPath,
      projectId: this.projectId,
      provider: builder.provider,
      model: builder.id,
      blueprintId,
      buildId,
      threadId: t.id,
    });
    const raw = answer.error;
    const failure = raw === null ? null : nameTheAi(raw, builder.provider, builder.id);
    if (failure === STOPPED_BUILD || failure === STOPPED_BUILD_SIGNER) {
      this.finishBuild(t, op, line(failure, { action: buildAction(blueprintId) }), answer.putBack);
      return;
    }
    const stoppedMeanwhile = t.stopCount !== stop;
    if (failure !== null && failure.startsWith(PAGE_BROKE_OPENINGS[0])) {
      this.finishBuild(t, op, line(failure), answer.putBack);
      return;
    }
    const unchanged =
      "I changed nothing: the AI returned your files exactly as they already were, so nothing was saved to your project's history. If the change you asked for isn't in your project, build it again or ask for it in other words.";
    if (raw !== null && raw.startsWith(unchanged)) {
      this.finishBuild(t, op, line(NO_CHANGE_LINE, { action: buildAction(blueprintId) }), answer.putBack);
      return;
    }
    const approval = t.approvals.get(blueprintId);
    const now = new Date().toISOString();
    const result = answer.result && typeof answer.result === 'object' ? (answer.result as BuildResult) : null;
    if (failure !== null || !result) {
      const text = failure ?? NO_BUILD_ANSWER;
      const cycles = [...t.state.cycles];
      const idx = this.newestOpenCycle(cycles, blueprintId);
      if (idx >= 0) cycles[idx] = { ...cycles[idx], error: text, completed_at: now, ...(approval ? { approval } : {}) };
      const previous = t.state.result;
      this.setState(t, { cycles });
      if (t.id === this.visibleId) {
        this.callbacks.onExecutorResult?.(previous, previous ? null : text);
        this.callbacks.onCyclesChanged?.(cycles);
      }
      const stuck = await planKeyToReveal(this.projectPath);
      const action: MessageAction | undefined = stuck
        ? { label: BUTTON_REVEAL, kind: 'revealPlanKey' }
        : saysNothingChanged(text)
          ? buildAction(blueprintId)
          : undefined;
      this.finishBuild(t, op, line(text, { isError: true, ...(action ? { action } : {}) }), answer.putBack);
      return;
    }
    if (t.id === this.visibleId) this.callbacks.onExecutorResult?.(result, null);
    this.callbacks.onBuildResult?.();
    const cycles = [...t.state.cycles];
    const idx = this.newestOpenCycle(cycles, blueprintId);
    const closed = { result, error: null, completed_at: now, ...(approval ? { approval } : {}) };
    if (idx >= 0) cycles[idx] = { ...cycles[idx], ...closed };
    else cycles.push({ blueprint: t.state.blueprint, timestamp: now, ...closed });
    this.setState(t, { cycles, result });
    if (t.id === this.visibleId) this.callbacks.onCyclesChanged?.(cycles);

    const receiptId = receiptIdOf(result);
    const verification = receiptId === null ? null : await verifyReceipt(this.projectPath, receiptId);
    const warnings = recordWarnings(verification, result, builder.provider, builder.id);
    const planIdx = cycles.map((c) => c.blueprint?.id).lastIndexOf(blueprintId);
    const plan = planIdx >= 0 ? cycles[planIdx].blueprint : t.state.blueprint;
    const written = result.files_written ?? [];
    let note: NoteOutcome = { kind: 'none' };
    if (written.length > 0 && !plan?.decision) noteToLog(`No decision field in a successful build's plan (blueprint ${blueprintId}).`);
    if (written.length > 0 && plan?.decision) note = await this.saveBuildNote(plan, result);
    const text = outcomeLine({ plan, result, warnings, note, stoppedMeanwhile });
    this.finishBuild(t, op, line(text), answer.putBack);
  }

  private newestOpenCycle(cycles: readonly BuildCycle[], blueprintId: string): number {
    for (let i = cycles.length - 1; i >= 0; i--) {
      const c = cycles[i];
      if (c.result === null && c.error === null && c.blueprint?.id === blueprintId) return i;
    }
    return -1;
  }

  private async saveBuildNote(plan: Blueprint, result: BuildResult): Promise<NoteOutcome> {
    const d = plan.decision!;
    const draft = {
      title: d.title ?? '',
      decision: d.decision ?? '',
      rationale: d.rationale ?? '',
      consequences: d.consequences ?? [],
      tags: d.tags ?? [],
      node_id: nodeIdFor(d.title ?? ''),
      author: 'MURN',
      status: 'noted',
      design_values: (d.design_values ?? []).map((v) => ({ kind: v.kind, role: v.role, value: v.value })),
    };
    try {
      const reply = (await truthCreateDecision(this.projectId, draft, result.git_commit ?? null)) as Record<string, unknown> | null;
      raiseDecisionsChanged(this.projectId);
      return { kind: 'recorded', history: noteOrChangeHistorySentence('note', readHistory(reply?.history)) };
    } catch {
      return { kind: 'failed' };
    }
  }

  pressAction(message: Message): void {
    const a = message.action;
    if (!a) return;
    if (a.kind === 'revealPlanKey') void revealPlanKey(this.projectPath);
    else this.askForBuild(a.blueprintId, BUTTON_BUILD, 'tapped');
  }

  // ---- decisions by reply ----

  private async saveDecisionByReply(t: Thread, reply: string): Promise<void> {
    if (t.op) return;
    const offer = findOpenOffer(t.messages);
    if (!offer) return;
    this.update(t, (msgs) => [...removeButtons(msgs), founder(reply)], true);
    const repliedAt = t.messages[t.messages.length - 1].sentAt ?? '';
    const op = this.startOp(t, 'chat', { sentAt: repliedAt === '' ? null : repliedAt });
    this.setState(t, { isReplying: true });
    const save: DecisionSave = { jobId: `decision-${t.id}-${repliedAt}-${base36Now()}`, repliedAt, phase: 'waiting', stopped: false };
    t.decisionSave = save;
    const kept = await t.lastSave;
    // Stopped before it was queued: Stop has written its line.
    if (save.stopped) return;
    let text: string;
    let saved = false;
    if (!kept) {
      text = REPLY_NOT_KEPT;
      noteToLog(`The thread did not reach disk before a yes; no decision was saved (project ${this.projectId}).`);
    } else {
      const draft = decisionDraft(offer, reply, repliedAt, t.id);
      try {
        save.phase = 'queued';
        const answer = (await runSaveJob(
          this.projectId,
          { id: save.jobId, threadId: t.id, kind: 'decision', label: this.titleFor(t) },
          () => {
            save.phase = 'running';
            return truthCreateDecision(this.projectId, draft, null);
          },
        )) as Record<string, unknown> | null;
        text = `${SAVED_LINE} ${decisionHistorySentence(readHistory(answer?.history))}`;
        saved = true;
      } catch (failure) {
        // Cancelled by Stop while it waited its turn: Stop has written its line.
        if (save.stopped && save.phase !== 'running') return;
        text = saveFailureLine(failure);
        noteToLog(`A decision the founder said yes to could not be saved (project ${this.projectId}).`);
      }
    }
    if (t.decisionSave === save) t.decisionSave = null;
    this.update(t, (msgs) => afterReply(msgs, save, text), true);
    this.setState(t, { isReplying: false });
    const saysMore = !save.stopped && passesYes(reply) && !passesPlainYes(reply);
    this.endOp(t, op, !saysMore);
    if (saved) raiseDecisionsChanged(this.projectId);
    if (saysMore) await this.chatTurn(reply, t, true);
  }

  /**
   * Stop during a decision save. A save that has not started running is
   * cancelled and its line written now; a running one cannot be called back,
   * so the thread stays busy until it is done and its line tells the outcome.
   * Answers whether the save was stopped (false: Stop does nothing more).
   */
  private stopDecisionSave(t: Thread): boolean {
    const save = t.decisionSave;
    if (!save) return true;
    save.stopped = true;
    if (save.phase === 'running') return false;
    t.decisionSave = null;
    if (save.phase === 'queued') cancelJob(this.projectId, save.jobId);
    return true;
  }

  // ---- compaction ----

  async compact(): Promise<void> {
    const t = this.visible;
    if (t.op) return;
    const stop = t.stopCount;
    if (t.messages.length === 0) {
      this.compactMark = 0;
      this.changed();
      return;
    }
    const startMessages = t.messages;
    const op = this.startOp(t, 'compact');
    const errorLine = (text: string) => this.update(t, (msgs) => [...msgs, line(text, { isError: true })], false);
    try {
      const models = this.resolved(t);
      const backup = await sessionSave({
        projectId: this.projectId,
        sessionId: uuidOr('snapshot-'),
        provider: models.planner.provider,
        model: models.planner.id,
        title: this.titleFor(t),
        messages: t.messages,
        blueprint: null,
        result: null,
        cycles: [],
        builderProvider: models.builder.provider,
        builderModel: models.builder.id,
      });
      if (!backup || typeof backup.status !== 'string' || backup.status.startsWith('error')) {
        errorLine(COMPACT_BACKUP_FAILED);
        return;
      }
      this.callbacks.onSessionSaved?.();
      if (t.stopCount !== stop) return;
      const entries = sendableEntries(t.messages);
      const { history, message } = toHistoryAndMessage([...entries, { role: 'user', content: SUMMARY_INSTRUCTION }]);
      const model = this.current.planner;
      const answer = await chatSend({ provider: model.provider, model: model.id, message, history, projectId: this.projectId, threadId: t.id });
      if (t.stopCount !== stop) return;
      const summary = (answer.content ?? '').trim();
      if (answer.error || summary === '') {
        errorLine(COMPACT_NO_SUMMARY);
        return;
      }
      if (t.messages !== startMessages) {
        errorLine(COMPACT_CHANGED);
        return;
      }
      const content = applyClosingRule(startMessages, [line(`${summary}\n\n${COMPACTED_MARK}`)], null);
      if (t.id === this.visibleId && t.title === '') t.title = automaticTitle(startMessages);
      this.update(t, () => content, true);
      this.compactMark = t.messages.length;
    } catch {
      errorLine(COMPACT_FAILED);
    } finally {
      this.endOp(t, op);
    }
  }
}

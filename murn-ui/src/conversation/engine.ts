// The conversation of one open project: its threads in memory, chat turns,
// plans, builds, decisions by reply, thread saves and compaction. A plain
// class, so it runs and is tested without a page; `useConversation` is its
// thin React side. Each kind of work has its room beside the engine's state;
// here are the start, the opening of threads, their names and the models.

import { executorStop, sessionList, sessionLoad } from '../native/commands';
import { type CatalogueEntry, MODEL_ROLES_KEY, rolesToStored, type RolePair } from '../native/models';
import { chooseDefaultRoles } from '../native/roles';
import { plain } from '../plain/plainText';
import { Builds } from './builds';
import { compact } from './compaction';
import { afterReply } from './decisionFlow';
import { DecisionReplies } from './decisionReplies';
import { type ConversationView, type EngineCallbacks, EngineState, uuidOr } from './engineState';
import { automaticTitle } from './history';
import { cancelJob } from './jobQueue';
import { readMessages, readRecord, type SavedThread } from './records';
import { SAVE_FAILED, STOPPED_PLAN } from './replies';
import { Sending } from './sending';
import { line, markFounder } from './threadStore';
import type { Message } from './types';

export const OPEN_FAILED = "I couldn't open this thread. It may have been deleted or damaged.";

export class ConversationEngine {
  readonly projectId: string;
  readonly projectPath: string;
  private s: EngineState;
  private builds: Builds;
  private decisions: DecisionReplies;
  private sending: Sending;
  private started = false;

  constructor(projectId: string, projectPath: string, callbacks: EngineCallbacks = {}, roles?: RolePair) {
    this.projectId = projectId;
    this.projectPath = projectPath;
    this.s = new EngineState(projectId, projectPath, callbacks, roles);
    this.builds = new Builds(this.s);
    this.decisions = new DecisionReplies(this.s, (reply, t) => this.sending.chatTurn(reply, t, true));
    this.sending = new Sending(this.s, this.builds, this.decisions);
  }

  setCallbacks(callbacks: EngineCallbacks): void {
    this.s.callbacks = callbacks;
  }

  // ---- observing ----

  subscribe(fn: () => void): () => void {
    return this.s.subscribe(fn);
  }

  get visibleThreadId(): string {
    return this.s.visibleId;
  }

  getView(): ConversationView {
    return this.s.getView();
  }

  isThreadWorking(threadId: string): boolean {
    return this.s.isThreadWorking(threadId);
  }

  showNotice(text: string): void {
    this.s.notice = text;
    this.s.changed();
  }

  // ---- start, switching and closing ----

  /** The start sequence: model choice, then the project's newest thread unless the founder acted first. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    const s = this.s;
    const t0 = s.visible;
    s.callbacks.onSessionChange?.(t0.id);
    const roles = chooseDefaultRoles().then((roles) => {
      s.current = roles;
      const t = s.visible;
      t.choice = { planner: t.choice.planner ?? roles.planner, builder: t.choice.builder };
      s.changed();
    });
    try {
      const list = await sessionList(this.projectId);
      const first = list[0];
      if (first && typeof first.id === 'string' && first.id !== '') {
        const record = readRecord(await sessionLoad(this.projectId, first.id));
        await roles;
        if (record && !s.founderActed && !s.closed) {
          if (this.openRecord(first.id, record, null, false)) s.callbacks.onSessionChange?.(first.id);
        }
      }
    } catch {
      // The start stays on its new empty thread.
    }
    await roles;
    await this.builds.tellInterrupted();
  }

  /** Undoes a close (a component mounted again); the start sequence runs once. */
  open(): void {
    if (!this.s.closed) return;
    this.s.closed = false;
    this.s.observeQueue();
  }

  close(): void {
    if (this.s.closed) return;
    this.s.close();
  }

  private openRecord(id: string, record: SavedThread, inMemory: Message[] | null, keepState: boolean): boolean {
    const s = this.s;
    if (!inMemory && !keepState && record.messages.length === 0) return false;
    const t = s.holdRecord(id, record, inMemory !== null);
    s.visibleId = id;
    s.showThreadPreview(t);
    s.changed();
    return true;
  }

  async switchToThread(id: string): Promise<void> {
    const s = this.s;
    s.founderActed = true;
    let record: SavedThread | null = null;
    try {
      record = readRecord(await sessionLoad(this.projectId, id));
    } catch {
      record = null;
    }
    const held = s.store.get(id);
    if (!record && !held) {
      s.update(s.visible, (msgs) => [...msgs, line(OPEN_FAILED, { isError: true })], false);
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
    const t = s.store.get(id)!;
    if (!record) t.titleManual = true;
    s.notice = null;
    s.compactMark = null;
    s.showThreadPreview(t);
    s.changed();
    s.callbacks.onSessionChange?.(id);
    // A build of this thread an earlier run of the app left unanswered is told here, where it was asked.
    this.builds.tellUnanswered(t);
  }

  startNewThread(id?: string): void {
    const s = this.s;
    s.founderActed = true;
    this.resetForProject(id);
    s.notice = null;
    s.showThreadPreview(s.visible);
    s.changed();
  }

  resetForProject(id?: string): void {
    const s = this.s;
    const t = s.store.make(id ?? uuidOr(''));
    s.visibleId = t.id;
    s.compactMark = null;
    s.changed();
    s.callbacks.onSessionChange?.(t.id);
  }

  /** A name given in the sidebar: held for the thread, visible or not, and sent with its later saves. */
  setThreadTitle(title: string, automatic = false, threadId = this.s.visibleId): void {
    const t = this.s.store.get(threadId);
    if (!t) return;
    // Held as the service stores it.
    t.title = plain(title);
    t.titleManual = !automatic;
    this.s.changed();
  }

  async automaticTitleFor(threadId: string): Promise<string> {
    const t = this.s.store.get(threadId);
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
    this.s.current = { ...this.s.current, planner: model };
    this.pickRole(model, 'planner');
  }

  setExecutor(model: CatalogueEntry): void {
    this.s.current = { ...this.s.current, builder: model };
    this.pickRole(model, 'builder');
  }

  private pickRole(model: CatalogueEntry, role: 'planner' | 'builder'): void {
    const s = this.s;
    const t = s.visible;
    t.choice = { ...t.choice, [role]: model };
    if (t.messages.length > 0) t.lastSave = s.saveThread(t);
    try {
      window.localStorage.setItem(MODEL_ROLES_KEY, rolesToStored(s.current));
    } catch {
      // Storage failures change nothing here.
    }
    s.changed();
  }

  // ---- sending, builds and compaction ----

  /** The composer's send (the text trimmed, and as typed); false when the visible thread is busy. */
  send(text: string, typed = text): boolean {
    return this.sending.send(text, typed);
  }

  /** The composer's plan; false when the visible thread is busy. */
  plan(text: string): boolean {
    return this.sending.plan(text);
  }

  pressAction(message: Message): void {
    this.builds.press(message);
  }

  cancelWaiting(jobId: string): void {
    cancelJob(this.projectId, jobId);
  }

  compact(): Promise<void> {
    return compact(this.s);
  }

  // ---- stop ----

  stop(): void {
    const s = this.s;
    const t = s.visible;
    const save = t.decisionSave;
    if (!this.decisions.stop(t)) return;
    t.stopCount += 1;
    const op = t.op;
    if (op?.kind === 'build' && op.buildId) void executorStop(op.buildId);
    t.state = { ...t.state, isReplying: false, isPlanning: false, isBuilding: false };
    s.endOp(t, null);
    if (op && (op.kind === 'chat' || op.kind === 'plan')) {
      s.update(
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
}

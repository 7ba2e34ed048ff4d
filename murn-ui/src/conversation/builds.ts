// Builds asked for in the conversation: queued per project, run, and told as
// one outcome line on their own thread; also a build that an earlier run of
// the app left unfinished.

import {
  executorRun,
  planKeyToReveal,
  type PutBackNote,
  restoreInterruptedBuild,
  revealPlanKey,
  sessionLoad,
  truthCreateDecision,
  verifyReceipt,
} from '../native/commands';
import { nameTheAi } from '../native/models';
import { noteToLog } from '../plain/plainWords';
import { type EngineState, uuidOr } from './engineState';
import { enqueue, raiseDecisionsChanged } from './jobQueue';
import { outcomeLine, receiptIdOf, recordWarnings, saysNothingChanged, type NoteOutcome } from './outcome';
import { readRecord, type SavedThread } from './records';
import {
  BUILD_NEVER_STARTED,
  INTERRUPTED_BEFORE_WRITING,
  isPlanOfferLine,
  NO_CHANGE_LINE,
  nodeIdFor,
  noteOrChangeHistorySentence,
  PAGE_BROKE_OPENINGS,
  passesGoAhead,
  readHistory,
  STOPPED_BUILD,
  STOPPED_BUILD_SIGNER,
} from './replies';
import { buildAction, BUTTON_BUILD, line, newestFounderSentAt, type Thread } from './threadStore';
import type { Blueprint, BuildApproval, BuildCycle, BuildResult, Message, MessageAction, ThreadOperation } from './types';

export const BUTTON_REVEAL = 'Show in file manager';
export const NO_BUILD_ANSWER =
  "No answer came back from this build, so there's no way to tell whether anything changed. Look at your project before you build again.";

// The service's no-change answer, told in the conversation as the no-change line.
const UNCHANGED =
  "I changed nothing: the AI returned your files exactly as they already were, so nothing was saved to your project's history. If the change you asked for isn't in your project, build it again or ask for it in other words.";

function newestOpenCycle(cycles: readonly BuildCycle[], blueprintId: string): number {
  for (let i = cycles.length - 1; i >= 0; i--) {
    const c = cycles[i];
    if (c.result === null && c.error === null && c.blueprint?.id === blueprintId) return i;
  }
  return -1;
}

export class Builds {
  constructor(private readonly s: EngineState) {}

  /** "Yes, build", a typed go-ahead or "/execute". */
  ask(blueprintId: string, text: string, via: BuildApproval['via']): void {
    const s = this.s;
    const t = s.visible;
    if (t.op) return;
    s.founderActed = true;
    s.appendFounder(t, text, text);
    t.approvals.set(blueprintId, { text, sent_at: newestFounderSentAt(t.messages), via });
    const buildId = uuidOr('build-');
    s.pin(t);
    void enqueue(
      s.projectId,
      { id: buildId, threadId: t.id, kind: 'build', label: s.titleFor(t), canStart: () => t.op === null },
      () => this.run(t, blueprintId, buildId),
    ).then(
      (outcome) => {
        if (outcome.ran) return;
        t.approvals.delete(blueprintId);
        s.update(t, (msgs) => [...msgs, line(BUILD_NEVER_STARTED, { action: buildAction(blueprintId) })], true);
      },
      () => undefined,
    );
    s.changed();
  }

  /** A message's button: build its plan, or show the file that holds a plan's key. */
  press(message: Message): void {
    const a = message.action;
    if (!a) return;
    if (a.kind === 'revealPlanKey') void revealPlanKey(this.s.projectPath);
    else this.ask(a.blueprintId, BUTTON_BUILD, 'tapped');
  }

  /** A build killed before this start: its line on its own thread, with a way to build it again. */
  async tellInterrupted(): Promise<void> {
    const s = this.s;
    const note = await restoreInterruptedBuild(s.projectPath, s.projectId);
    if (s.closed) return;
    if (note && !(await this.tellOnItsThread(note))) {
      // Its thread is gone: said where the founder is, with no button that would build another thread's plan here.
      s.update(s.visible, (msgs) => [...msgs, line(note.sentence)], true);
    }
    this.tellUnanswered(s.visible);
  }

  /**
   * Appends `note`'s line to the thread of the build it is about, held or read from its record, and
   * saves it there, out of view or not; false when that thread cannot be had. A build whose change is
   * saved is not offered again.
   */
  private async tellOnItsThread(note: PutBackNote): Promise<boolean> {
    const s = this.s;
    if (!note.threadId) return false;
    let t = s.store.get(note.threadId);
    if (!t) {
      let record: SavedThread | null = null;
      try {
        record = readRecord(await sessionLoad(s.projectId, note.threadId));
      } catch {
        record = null;
      }
      if (!record || s.closed) return false;
      t = s.store.get(note.threadId) ?? s.holdRecord(note.threadId, record, false);
    }
    const action = note.buildAgain && note.blueprintId ? { action: buildAction(note.blueprintId) } : {};
    s.update(t, (msgs) => [...msgs, line(note.sentence, action)], true);
    return true;
  }

  /** A thread saved while its build ran, and the build never answered: the process ended before it wrote. */
  tellUnanswered(t: Thread): void {
    const s = this.s;
    const blueprintId = t.state.lastBlueprintId;
    const last = t.messages[t.messages.length - 1];
    const before = t.messages[t.messages.length - 2];
    if (!blueprintId || !last || last.role !== 'user' || s.isThreadWorking(t.id)) return;
    const goAhead =
      last.content === BUTTON_BUILD ||
      (before?.role === 'assistant' && isPlanOfferLine(before.content) && passesGoAhead(last.content));
    if (!goAhead) return;
    s.update(t, (msgs) => [...msgs, line(INTERRUPTED_BEFORE_WRITING, { action: buildAction(blueprintId) })], true);
  }

  private finish(t: Thread, op: ThreadOperation, message: Message, putBack: PutBackNote | null): void {
    // What was put back of an earlier, interrupted build is told before this build's outcome.
    this.s.update(t, (msgs) => [...msgs, ...(putBack ? [line(putBack.sentence)] : []), message], true);
    t.state = { ...t.state, isBuilding: false };
    this.s.endOp(t, op);
  }

  private async run(t: Thread, blueprintId: string, buildId: string): Promise<void> {
    const s = this.s;
    const stop = t.stopCount;
    const op = s.startOp(t, 'build', { buildId });
    s.setState(t, { isBuilding: true });
    const builder = s.resolved(t).builder;
    const answer = await executorRun({
      projectPath: s.projectPath,
      projectId: s.projectId,
      provider: builder.provider,
      model: builder.id,
      blueprintId,
      buildId,
      threadId: t.id,
    });
    // An earlier build's line goes on that build's own thread; on this one it comes before the outcome.
    const elsewhere = answer.putBack && answer.putBack.threadId !== t.id && (await this.tellOnItsThread(answer.putBack));
    if (elsewhere) answer.putBack = null;
    const raw = answer.error;
    const failure = raw === null ? null : nameTheAi(raw, builder.provider, builder.id);
    if (failure === STOPPED_BUILD || failure === STOPPED_BUILD_SIGNER) {
      this.finish(t, op, line(failure, { action: buildAction(blueprintId) }), answer.putBack);
      return;
    }
    const stoppedMeanwhile = t.stopCount !== stop;
    if (failure !== null && failure.startsWith(PAGE_BROKE_OPENINGS[0])) {
      this.finish(t, op, line(failure), answer.putBack);
      return;
    }
    if (raw !== null && raw.startsWith(UNCHANGED)) {
      this.finish(t, op, line(NO_CHANGE_LINE, { action: buildAction(blueprintId) }), answer.putBack);
      return;
    }
    const approval = t.approvals.get(blueprintId);
    const now = new Date().toISOString();
    const result = answer.result && typeof answer.result === 'object' ? (answer.result as BuildResult) : null;
    if (failure !== null || !result) {
      const text = failure ?? NO_BUILD_ANSWER;
      const cycles = [...t.state.cycles];
      const idx = newestOpenCycle(cycles, blueprintId);
      if (idx >= 0) cycles[idx] = { ...cycles[idx], error: text, completed_at: now, ...(approval ? { approval } : {}) };
      const previous = t.state.result;
      s.setState(t, { cycles });
      if (t.id === s.visibleId) {
        s.callbacks.onExecutorResult?.(previous, previous ? null : text);
        s.callbacks.onCyclesChanged?.(cycles);
      }
      const stuck = await planKeyToReveal(s.projectPath);
      const action: MessageAction | undefined = stuck
        ? { label: BUTTON_REVEAL, kind: 'revealPlanKey' }
        : saysNothingChanged(text)
          ? buildAction(blueprintId)
          : undefined;
      this.finish(t, op, line(text, { isError: true, ...(action ? { action } : {}) }), answer.putBack);
      return;
    }
    if (t.id === s.visibleId) s.callbacks.onExecutorResult?.(result, null);
    s.callbacks.onBuildResult?.();
    const cycles = [...t.state.cycles];
    const idx = newestOpenCycle(cycles, blueprintId);
    const closed = { result, error: null, completed_at: now, ...(approval ? { approval } : {}) };
    if (idx >= 0) cycles[idx] = { ...cycles[idx], ...closed };
    else cycles.push({ blueprint: t.state.blueprint, timestamp: now, ...closed });
    s.setState(t, { cycles, result });
    if (t.id === s.visibleId) s.callbacks.onCyclesChanged?.(cycles);

    const receiptId = receiptIdOf(result);
    const verification = receiptId === null ? null : await verifyReceipt(s.projectPath, receiptId);
    const warnings = recordWarnings(verification, result, builder.provider, builder.id);
    const planIdx = cycles.map((c) => c.blueprint?.id).lastIndexOf(blueprintId);
    const plan = planIdx >= 0 ? cycles[planIdx].blueprint : t.state.blueprint;
    const written = result.files_written ?? [];
    let note: NoteOutcome = { kind: 'none' };
    if (written.length > 0 && !plan?.decision) noteToLog(`No decision field in a successful build's plan (blueprint ${blueprintId}).`);
    if (written.length > 0 && plan?.decision) note = await this.saveNote(plan, result);
    const text = outcomeLine({ plan, result, warnings, note, stoppedMeanwhile });
    this.finish(t, op, line(text), answer.putBack);
  }

  private async saveNote(plan: Blueprint, result: BuildResult): Promise<NoteOutcome> {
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
      const reply = (await truthCreateDecision(this.s.projectId, draft, result.git_commit ?? null)) as Record<string, unknown> | null;
      raiseDecisionsChanged(this.s.projectId);
      return { kind: 'recorded', history: noteOrChangeHistorySentence('note', readHistory(reply?.history)) };
    } catch {
      return { kind: 'failed' };
    }
  }
}

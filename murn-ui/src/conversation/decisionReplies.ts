// A yes to an offered decision: the thread is saved first, then the decision
// is saved in its turn in the project's queue, and its outcome is told in the
// thread. Stop cancels a save that has not started running.

import { truthCreateDecision } from '../native/commands';
import { noteToLog } from '../plain/plainWords';
import { afterReply, decisionDraft, type DecisionSave, saveFailureLine } from './decisionFlow';
import { base36Now, type EngineState } from './engineState';
import { cancelJob, raiseDecisionsChanged, runSaveJob } from './jobQueue';
import {
  decisionHistorySentence,
  findOpenOffer,
  passesPlainYes,
  passesYes,
  readHistory,
  REPLY_NOT_KEPT,
  SAVED_LINE,
} from './replies';
import { founder, removeButtons, type Thread } from './threadStore';

/** Carries a yes that says more than yes on as a chat turn of the thread, the reply already in it. */
export type ChatOn = (reply: string, t: Thread) => Promise<void>;

export class DecisionReplies {
  constructor(
    private readonly s: EngineState,
    private readonly chatOn: ChatOn,
  ) {}

  async save(t: Thread, reply: string): Promise<void> {
    const s = this.s;
    if (t.op) return;
    const offer = findOpenOffer(t.messages);
    if (!offer) return;
    s.update(t, (msgs) => [...removeButtons(msgs), founder(reply)], true);
    const repliedAt = t.messages[t.messages.length - 1].sentAt ?? '';
    const op = s.startOp(t, 'chat', { sentAt: repliedAt === '' ? null : repliedAt });
    s.setState(t, { isReplying: true });
    const save: DecisionSave = { jobId: `decision-${t.id}-${repliedAt}-${base36Now()}`, repliedAt, phase: 'waiting', stopped: false };
    t.decisionSave = save;
    const kept = await t.lastSave;
    // Stopped before it was queued: Stop has written its line.
    if (save.stopped) return;
    let text: string;
    let saved = false;
    if (!kept) {
      text = REPLY_NOT_KEPT;
      noteToLog(`The thread did not reach disk before a yes; no decision was saved (project ${s.projectId}).`);
    } else {
      const draft = decisionDraft(offer, reply, repliedAt, t.id);
      try {
        save.phase = 'queued';
        const answer = (await runSaveJob(
          s.projectId,
          { id: save.jobId, threadId: t.id, kind: 'decision', label: s.titleFor(t) },
          () => {
            save.phase = 'running';
            return truthCreateDecision(s.projectId, draft, null);
          },
        )) as Record<string, unknown> | null;
        text = `${SAVED_LINE} ${decisionHistorySentence(readHistory(answer?.history))}`;
        saved = true;
      } catch (failure) {
        // Cancelled by Stop while it waited its turn: Stop has written its line.
        if (save.stopped && save.phase !== 'running') return;
        text = saveFailureLine(failure);
        noteToLog(`A decision the founder said yes to could not be saved (project ${s.projectId}).`);
      }
    }
    if (t.decisionSave === save) t.decisionSave = null;
    s.update(t, (msgs) => afterReply(msgs, save, text), true);
    s.setState(t, { isReplying: false });
    const saysMore = !save.stopped && passesYes(reply) && !passesPlainYes(reply);
    s.endOp(t, op, !saysMore);
    if (saved) raiseDecisionsChanged(s.projectId);
    if (saysMore) await this.chatOn(reply, t);
  }

  /**
   * Stop during a decision save. A save that has not started running is
   * cancelled and its line written now; a running one cannot be called back,
   * so the thread stays busy until it is done and its line tells the outcome.
   * Answers whether the save was stopped (false: Stop does nothing more).
   */
  stop(t: Thread): boolean {
    const save = t.decisionSave;
    if (!save) return true;
    save.stopped = true;
    if (save.phase === 'running') return false;
    t.decisionSave = null;
    if (save.phase === 'queued') cancelJob(this.s.projectId, save.jobId);
    return true;
  }
}

// What the founder sends: routed to a decision reply, a build, a plan request
// or a chat turn, and the answers of chat turns and plan requests written into
// their thread.

import { architectPlan, chatSend, planBuildCheck } from '../native/commands';
import type { ChatResponse, HistoryMessage } from '../native/types';
import { noteToLog } from '../plain/plainWords';
import type { Builds } from './builds';
import type { DecisionReplies } from './decisionReplies';
import type { EngineState } from './engineState';
import { compactionDue, findPlanRequest, historyWindow, lookedAtLine, toHistoryAndMessage } from './history';
import { tryStart } from './jobQueue';
import {
  applyClosingRule,
  buildBlock,
  classifyReply,
  cleanUpContent,
  isOfferTalk,
  isPlanOfferLine,
  NO_FILES_PARAGRAPH,
  OFFER_NONE_CAME,
  OFFER_TOO_LONG,
  OFFER_UNREADABLE,
  OFFER_UNSHOWABLE,
  passesGoAhead,
  SHALL_I_BUILD,
  WAS_THAT_A_YES,
  type Proposal,
} from './replies';
import { buildAction, founder, line, markFounder, newestFounderSentAt, removeButtons, type Thread } from './threadStore';
import type { Blueprint, Message } from './types';

export const PLAN_HINT = "Add what you'd like planned after /plan, for example: /plan a landing page with an email signup form.";
export const NOTHING_TO_BUILD = "Nothing to build yet. Ask me for a change first, and I'll make a plan.";
export const NO_PLAN_CAME = 'Nothing came back, so no plan was made. Ask for the plan again.';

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

export class Sending {
  constructor(
    private readonly s: EngineState,
    private readonly builds: Builds,
    private readonly decisions: DecisionReplies,
  ) {}

  /** The composer's send (the text trimmed, and as typed); false when the visible thread is busy. */
  send(text: string, typed = text): boolean {
    const s = this.s;
    const t = s.visible;
    if (t.op) return false;
    s.founderActed = true;
    s.notice = null;
    if (compactionDue(t.messages, s.current.planner.contextWindow, s.compactMark)) s.compactMark = t.messages.length;
    const cls = classifyReply(t.messages, text);
    if (cls === 'yes') {
      void this.decisions.save(t, text);
      return true;
    }
    if (cls === 'ask') {
      s.update(t, (msgs) => [...removeButtons(msgs), founder(text), line(WAS_THAT_A_YES)], true);
      return true;
    }
    if (cls === 'closeQuietly') {
      s.appendFounder(t, text, null);
      return true;
    }
    const last = t.messages[t.messages.length - 1];
    // A typed go-ahead counts only under a plan offer; other lines with a "Yes, build" button take a tap.
    if (last && last.role === 'assistant' && last.action?.kind === 'build' && isPlanOfferLine(last.content) && passesGoAhead(text)) {
      this.builds.ask(last.action.blueprintId, text, 'typed');
      return true;
    }
    // "/plan " with nothing after it reaches here trimmed to "/plan"; "/plan" alone is a chat message.
    if (text.startsWith('/plan ') || (text === '/plan' && /^\s*\/plan\s/.test(typed))) {
      const rest = text.slice(5).trim();
      if (rest === '') {
        s.appendFounder(t, text, text);
        s.update(t, (msgs) => [...msgs, line(PLAN_HINT)], true);
      } else void this.planRequest(rest, text, historyWindow(t.messages), false, t);
      return true;
    }
    if (text.startsWith('/execute')) {
      const id = text.slice(8).trim();
      const target = id !== '' ? id : t.state.lastBlueprintId;
      if (target) this.builds.ask(target, text, 'command');
      else {
        s.appendFounder(t, text, text);
        s.update(t, (msgs) => [...msgs, line(NOTHING_TO_BUILD)], true);
      }
      return true;
    }
    void this.chatTurn(text);
    return true;
  }

  /** The composer's plan; false when the visible thread is busy. */
  plan(text: string): boolean {
    const s = this.s;
    const t = s.visible;
    if (t.op) return false;
    s.founderActed = true;
    s.notice = null;
    void this.planRequest(text, text, historyWindow(t.messages), false, t);
    return true;
  }

  async chatTurn(text: string, origin?: Thread, alreadyIn = false): Promise<void> {
    const s = this.s;
    const t = origin ?? s.visible;
    if (t.op) return;
    const stop = t.stopCount;
    if (!alreadyIn) s.appendFounder(t, text, text);
    const { history, message } = toHistoryAndMessage(historyWindow(t.messages));
    const sentAt = newestFounderSentAt(t.messages);
    const op = s.startOp(t, 'chat', { sentAt });
    s.setState(t, { isReplying: true });
    const model = s.current.planner;
    const answer: ChatResponse = await chatSend({
      provider: model.provider,
      model: model.id,
      message,
      history,
      projectId: s.projectId,
      threadId: t.id,
    });
    if (t.stopCount !== stop) return;
    const proposal = answer.error ? null : readProposal(answer.proposal);
    if (answer.error) {
      const msg = answer.error.message;
      s.update(t, (msgs) => [...markFounder(msgs, sentAt, 'sendFailed'), line(msg, { isError: true })], true);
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
      s.update(t, (msgs) => [...msgs, ...added], true);
    }
    s.setState(t, { isReplying: false });
    s.endOp(t, op, false);
    if (!answer.error) {
      if (proposal) this.offerProposal(t, proposal);
      else if (answer.proposal_rejected) noteToLog(`A Boardroom reply's decision block could not be read (project ${s.projectId}).`);
      if (answer.plan_requested && !proposal && !t.op) {
        const found = findPlanRequest(t.messages);
        if (found) void this.planRequest(found.request, null, found.history, true, t);
      }
    }
    tryStart(s.projectId);
  }

  private offerProposal(t: Thread, proposal: Proposal): void {
    const block = buildBlock(proposal.title, proposal.decision, proposal.rationale);
    const text = block.ok ? block.text : block.reason === 'unshowable' ? OFFER_UNSHOWABLE : OFFER_TOO_LONG;
    this.s.update(t, (msgs) => [...applyClosingRule(msgs, msgs, null), line(text)], true);
    if (!block.ok) {
      noteToLog(
        `A Boardroom-proposed decision was over the length MURN shows, or held characters it never offers, and was not offered (project ${this.s.projectId}).`,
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
    const s = this.s;
    if (request.trim() === '') return;
    const t = thread ?? s.visible;
    if (t.op) return;
    const stop = t.stopCount;
    if (requestLine !== null) s.appendFounder(t, requestLine, requestLine);
    else s.update(t, removeButtons, false);
    const sentAt = requestLine !== null || automatic ? newestFounderSentAt(t.messages) : null;
    const op = s.startOp(t, 'plan', { sentAt });
    s.setState(t, { isPlanning: true });
    const turns = [...(history ?? historyWindow(t.messages))];
    const prev = t.state.blueprint;
    if (prev && prev.request === request) {
      const { title, overview, estimated_complexity, steps } = prev;
      turns.push({
        role: 'assistant',
        content: `Here is the plan I produced last time for this same request:\n\n${JSON.stringify({ title, overview, estimated_complexity, steps }, null, 1)}`,
      });
    }
    const model = s.current.planner;
    const answer = await architectPlan({
      provider: model.provider,
      model: model.id,
      request,
      projectId: s.projectId,
      history: turns,
      threadId: t.id,
    });
    if (t.stopCount !== stop) return;
    const plan = answer.blueprint && typeof answer.blueprint === 'object' ? (answer.blueprint as Blueprint) : null;
    if (answer.error || !plan) {
      const text = answer.error || NO_PLAN_CAME;
      s.update(t, (msgs) => [...markFounder(msgs, sentAt, 'sendFailed'), line(text, { isError: true })], true);
      s.setState(t, { isPlanning: false });
      s.endOp(t, op);
      return;
    }
    if (t.id === s.visibleId) s.callbacks.onBlueprintGenerated?.(plan);
    const changes = planChangesFiles(plan);
    let refusal: string | null = null;
    if (changes) {
      refusal = await planBuildCheck(s.projectId, plan.id);
      if (t.stopCount !== stop) return;
    }
    const buildable = changes && !refusal;
    const cycles = [...t.state.cycles];
    const last = cycles[cycles.length - 1];
    if (!(last && last.result === null && last.error === null && last.blueprint?.id === plan.id)) {
      cycles.push({ blueprint: plan, result: null, error: null, timestamp: new Date().toISOString(), completed_at: null });
    }
    s.setState(t, {
      lastBlueprintId: buildable ? plan.id : t.state.lastBlueprintId,
      cycles,
      blueprint: plan,
      result: null,
      error: null,
    });
    if (t.id === s.visibleId) s.callbacks.onCyclesChanged?.(cycles);
    const opening = planOpening(plan);
    const offer = refusal
      ? line(refusal, { isError: true })
      : buildable
        ? line(`${opening} ${SHALL_I_BUILD}`, { action: buildAction(plan.id) })
        : line(`${opening}\n\n${NO_FILES_PARAGRAPH}`);
    s.update(t, (msgs) => [...msgs, offer], true);
    s.setState(t, { isPlanning: false });
    s.endOp(t, op);
  }
}

// A decision saved by the founder's reply: the draft sent to the project's
// records, the line that reports the outcome, and the state of one save so
// that Stop can cancel it while it waits.

import {
  findOpenOffer,
  isBuildOutcomeLine,
  isClosingLine,
  isPlanOfferLine,
  isSavedLine,
  JUST_ASK,
  nodeIdFor,
  parseBlock,
  SAVE_FAILED,
  SERVICE_REFUSALS,
  WAS_THAT_A_YES,
  type OpenOffer,
} from './replies';
import type { Message } from './types';

/**
 * One decision save of a thread. It waits for the thread save holding the
 * reply, then for its turn in the project's queue, then runs; only a save that
 * has not started running can be stopped.
 */
export interface DecisionSave {
  readonly jobId: string;
  readonly repliedAt: string;
  phase: 'waiting' | 'queued' | 'running';
  stopped: boolean;
}

export function decisionDraft(offer: OpenOffer, reply: string, repliedAt: string, threadId: string) {
  return {
    title: offer.title,
    decision: offer.decision,
    rationale: offer.rationale,
    consequences: [],
    tags: [],
    design_values: [],
    node_id: nodeIdFor(offer.title),
    author: 'MURN',
    status: 'active',
    confirmation: { reply, replied_at: repliedAt, thread_id: threadId, via: 'reply', shown_text: offer.text },
  };
}

function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return reason === undefined || reason === null ? '' : String(reason);
}

/** The line for a save that failed: the service's own refusal, or the general one. */
export function saveFailureLine(failure: unknown): string {
  const said = failureText(failure).trim();
  return SERVICE_REFUSALS.includes(said) ? said + JUST_ASK : SAVE_FAILED;
}

/**
 * Puts a save's line straight after the reply it answers, so that it speaks
 * of that reply's offer and never closes an offer written after it.
 */
export function afterReply(messages: readonly Message[], save: DecisionSave, text: string): Message[] {
  const line: Message = { role: 'assistant', content: text };
  let at = -1;
  if (save.repliedAt !== '') {
    for (let i = messages.length - 1; i >= 0; i--) {
      if (messages[i].role === 'user' && messages[i].sentAt === save.repliedAt) {
        at = i;
        break;
      }
    }
  }
  if (at < 0 || at === messages.length - 1) return [...messages, line];
  return [...messages.slice(0, at + 1), line, ...messages.slice(at + 1)];
}

// ---- what became of an offer ----

/** An offer's fate as the thread tells it; "saved" carries the reply that saved it. */
export type OfferOutcome =
  | { kind: 'open' }
  | { kind: 'saving' }
  | { kind: 'saved'; reply: Message }
  | { kind: 'notSaved' };

/** The outcome of every decision block in a thread, by message index. */
export function offerOutcomes(messages: readonly Message[]): Map<number, OfferOutcome> {
  const out = new Map<number, OfferOutcome>();
  const open = findOpenOffer(messages)?.index ?? -1;
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    if (m.role !== 'assistant' || !parseBlock(m.content)) continue;
    out.set(i, i === open ? { kind: 'open' } : outcomeAfter(messages, i));
  }
  return out;
}

function outcomeAfter(messages: readonly Message[], block: number): OfferOutcome {
  let reply: Message | null = null;
  for (let j = block + 1; j < messages.length; j++) {
    const m = messages[j];
    if (m.role === 'user') {
      reply = m;
      continue;
    }
    if (m.content === WAS_THAT_A_YES) {
      reply = null;
      continue;
    }
    if (isSavedLine(m.content)) return reply ? { kind: 'saved', reply } : { kind: 'notSaved' };
    if (isClosingLine(m.content) || isPlanOfferLine(m.content) || isBuildOutcomeLine(m.content) || parseBlock(m.content)) {
      return { kind: 'notSaved' };
    }
  }
  // A yes whose save has not answered yet; one left unanswered by a stop or a restart saved nothing.
  return reply && !reply.sendFailed && !reply.sendStopped ? { kind: 'saving' } : { kind: 'notSaved' };
}

/** A listed decision's confirmation, as far as the card needs it. */
export interface ListedDecision {
  status: string;
  confirmation?: { replied_at?: string; thread_id?: string; shown_text?: string } | null;
}

export const OFFER_SAVING = 'Saving this as your decision…';
export const OFFER_SAVED = 'You said yes, so this is saved as your decision.';
export const OFFER_NOT_SAVED = 'Not saved.';
export const OFFER_WITHDRAWN = 'You said yes to this, then undid it, so nothing built from now on follows it.';
export const OFFER_REPLACED = 'You said yes to this, and a later decision has replaced it.';

/**
 * The card's last line: the reply instruction while the offer is open, else
 * what became of it, with the decision's status from the project's list when
 * the saved decision is in it.
 */
export function offerCardLine(
  outcome: OfferOutcome,
  threadId: string,
  shownText: string,
  listed: readonly ListedDecision[] | null,
): string | null {
  switch (outcome.kind) {
    case 'open':
      return null;
    case 'saving':
      return OFFER_SAVING;
    case 'notSaved':
      return OFFER_NOT_SAVED;
    case 'saved': {
      const mine = (listed ?? []).find(
        (d) =>
          d.confirmation?.thread_id === threadId &&
          d.confirmation?.shown_text === shownText &&
          d.confirmation?.replied_at === (outcome.reply.sentAt ?? ''),
      );
      if (mine?.status === 'archived') return OFFER_WITHDRAWN;
      if (mine?.status === 'superseded') return OFFER_REPLACED;
      return OFFER_SAVED;
    }
  }
}

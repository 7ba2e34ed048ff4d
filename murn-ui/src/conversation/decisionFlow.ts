// A decision saved by the founder's reply: the draft sent to the project's
// records, the line that reports the outcome, and the state of one save so
// that Stop can cancel it while it waits.

import { nodeIdFor, JUST_ASK, SAVE_FAILED, SERVICE_REFUSALS, type OpenOffer } from './replies';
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

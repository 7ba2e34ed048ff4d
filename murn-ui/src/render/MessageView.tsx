// One message of the conversation, drawn by what it is: the founder's bubble,
// a decision offer, an error, a plan offer, a build outcome, a record line or
// the AI's prose.

import { memo } from 'react';
import {
  BUILD_NEVER_STARTED,
  isBuildOutcomeLine,
  isClosingLine,
  isPlanOfferLine,
  PAGE_BROKE_OPENINGS,
  parseBlock,
  STOPPED_PLAN,
  WAS_THAT_A_YES,
} from '../conversation/replies';
import { CHANGED_PHRASES, NOTHING_CHANGED_PHRASES } from '../conversation/outcome';
import type { Message } from '../conversation/types';
import { plainWordsGuessed } from '../plain/plainWords';
import { TriangleAlertIcon } from '../theme/icons';
import { ActionButton } from './ActionButton';
import { Markdown } from '../lazyParts/projectParts';

type TextKind = 'plan' | 'build' | 'record' | 'prose';

// Drawn as a build too, beside the build lines the conversation itself recognises.
const NO_ANSWER_FROM_BUILD = 'No answer came back from this build';

export function textKind(text: string): TextKind {
  if (isPlanOfferLine(text)) return 'plan';
  if (
    isBuildOutcomeLine(text) ||
    text.startsWith(NO_ANSWER_FROM_BUILD) ||
    NOTHING_CHANGED_PHRASES.some((p) => text.includes(p)) ||
    CHANGED_PHRASES.some((p) => text.includes(p)) ||
    text === BUILD_NEVER_STARTED
  ) {
    return 'build';
  }
  if (text === STOPPED_PLAN || isClosingLine(text) || text === WAS_THAT_A_YES) return 'record';
  return 'prose';
}

// Drawn by the page on hover (data-sent), not as the window's own tooltip: a
// window tooltip outlives its message when the thread changes under the pointer.
const sentTitle = (sentAt: string | null | undefined) => {
  if (!sentAt) return undefined;
  const d = new Date(sentAt);
  if (Number.isNaN(d.getTime())) return undefined;
  return 'Sent ' + d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
};

function Body({ message, offerLine }: { message: Message; offerLine: string | null }) {
  const text = message.content;
  const block = parseBlock(text);
  if (block) {
    const lines = text.split('\n');
    // Once the offer is answered, its last line says what became of it instead of asking again.
    return (
      <div className="murn-offer" data-decision-offer={offerLine === null ? 'open' : 'answered'}>
        <div className="murn-offer-head">{lines[0]}</div>
        <div className="murn-offer-title">{lines[1]}</div>
        <div>{lines[2]}</div>
        <div>{lines[3]}</div>
        <div className="murn-offer-reply">{offerLine ?? lines[4]}</div>
      </div>
    );
  }
  const kind = textKind(text);
  if (message.isError || message.legacyError) {
    if (kind === 'build') {
      return (
        <div className="murn-msg-failed-build" data-message-error="">
          <TriangleAlertIcon size={15} />
          <span className="murn-lines">{plainWordsGuessed(text)}</span>
        </div>
      );
    }
    return (
      <div className="murn-msg-error" data-message-error="">
        <span className="murn-dot murn-dot-error" aria-hidden="true" />
        <span className="murn-lines">{plainWordsGuessed(text)}</span>
      </div>
    );
  }
  if (kind === 'build' && PAGE_BROKE_OPENINGS.some((o) => text.startsWith(o))) {
    return (
      <div className="murn-msg-failed-build">
        <TriangleAlertIcon size={15} />
        <Markdown text={text} />
      </div>
    );
  }
  if (kind === 'record') {
    return (
      <div className="murn-msg-record">
        <span className="murn-dot" aria-hidden="true" />
        <Markdown text={text} className="murn-md-record" />
      </div>
    );
  }
  return <Markdown text={text} />;
}

export const MessageView = memo(function MessageView({
  message,
  actionDisabled,
  onAction,
  offerLine = null,
}: {
  message: Message;
  actionDisabled: boolean;
  onAction: (m: Message) => void;
  /** For a decision offer that is no longer open: what became of it. */
  offerLine?: string | null;
}) {
  const title = sentTitle(message.sentAt);
  if (message.role === 'user') {
    return (
      <div className="murn-msg murn-msg-user" data-message-role="user" data-sent={title}>
        <div className="murn-bubble">{message.content}</div>
        {message.sendStopped ? (
          <div className="murn-msg-note">You stopped this message, so it's left out of the conversation.</div>
        ) : message.sendFailed ? (
          <div className="murn-msg-note">This message got no answer, so it's left out of the conversation.</div>
        ) : null}
      </div>
    );
  }
  const action = message.action;
  return (
    <div className="murn-msg murn-msg-assistant" data-message-role="assistant" data-sent={title}>
      <Body message={message} offerLine={offerLine} />
      {message.lookedAt && <div className="murn-looked-at">{message.lookedAt}</div>}
      {action && (
        <div className="murn-msg-action">
          <ActionButton
            label={action.label}
            variant={action.kind === 'build' ? 'gate' : 'quiet'}
            disabled={action.kind === 'build' && actionDisabled}
            onClick={() => onAction(message)}
          />
        </div>
      )}
    </div>
  );
});

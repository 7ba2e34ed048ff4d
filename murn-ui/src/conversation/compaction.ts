// Compacting the visible thread: a backup record first, then the AI's summary
// in place of the messages, unless anything changed meanwhile.

import { chatSend, sessionSave } from '../native/commands';
import { type EngineState, uuidOr } from './engineState';
import { automaticTitle, COMPACTED_MARK, sendableEntries, SUMMARY_INSTRUCTION, toHistoryAndMessage } from './history';
import { applyClosingRule } from './replies';
import { line } from './threadStore';

const COMPACT_BACKUP_FAILED =
  "I couldn't compact the conversation just now, because saving a backup failed. Nothing was changed. Your conversation is intact. You can try again.";
const COMPACT_NO_SUMMARY =
  "I couldn't compact the conversation just now, because the summary didn't come through. Nothing was changed. Your conversation is intact. You can try again.";
const COMPACT_CHANGED =
  "I couldn't compact the conversation just now, because it changed while I was summarising it. Nothing was changed. Your conversation is intact. You can try again.";
const COMPACT_FAILED = 'Something went wrong while compacting. Nothing was changed. Your conversation is intact. You can try again.';

export async function compact(s: EngineState): Promise<void> {
  const t = s.visible;
  if (t.op) return;
  const stop = t.stopCount;
  if (t.messages.length === 0) {
    s.compactMark = 0;
    s.changed();
    return;
  }
  const startMessages = t.messages;
  const op = s.startOp(t, 'compact');
  // Shown at once, saved only with the thread's next saved change.
  const errorLine = (text: string) => s.update(t, (msgs) => [...msgs, line(text, { isError: true })], false);
  try {
    const models = s.resolved(t);
    const backup = await sessionSave({
      projectId: s.projectId,
      sessionId: uuidOr('snapshot-'),
      provider: models.planner.provider,
      model: models.planner.id,
      title: s.titleFor(t),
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
    s.callbacks.onSessionSaved?.();
    if (t.stopCount !== stop) return;
    const entries = sendableEntries(t.messages);
    const { history, message } = toHistoryAndMessage([...entries, { role: 'user', content: SUMMARY_INSTRUCTION }]);
    const model = s.current.planner;
    const answer = await chatSend({ provider: model.provider, model: model.id, message, history, projectId: s.projectId, threadId: t.id });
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
    if (t.id === s.visibleId && t.title === '') t.title = automaticTitle(startMessages);
    s.update(t, () => content, true);
    s.compactMark = t.messages.length;
  } catch {
    errorLine(COMPACT_FAILED);
  } finally {
    s.endOp(t, op);
  }
}

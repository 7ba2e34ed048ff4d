// The thread state a project workspace reports to the sidebar and top bar.

export interface ThreadState {
  currentSessionId: string | null;
  refreshKey: number;
  pendingThreadId: string | null;
  pendingTitle: string;
  workingThreadIds: string[];
}

export const emptyThreadState = (): ThreadState => ({
  currentSessionId: null,
  refreshKey: 0,
  pendingThreadId: null,
  pendingTitle: '',
  workingThreadIds: [],
});

export const newThreadId = (): string =>
  typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `t-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;

const TITLE_LIMIT = 40;

/** A thread's automatic title, made from the content of its first founder message. */
export function automaticTitle(firstFounderMessage: string): string {
  const plain = firstFounderMessage
    .replace(/^#{1,6}\s+/gm, '')
    .replace(/^[*\-+>]\s+/gm, '')
    .replace(/`[^`\n]*`/g, '')
    .replace(/(\*\*|__)(.+?)\1/g, '$2')
    .replace(/(\*|_)(.+?)\1/g, '$2')
    .replace(/\s+/g, ' ')
    .trim();
  return plain.length > TITLE_LIMIT ? plain.slice(0, TITLE_LIMIT).trimEnd() + '…' : plain;
}

/** The automatic title of a saved thread record; empty without a founder message. */
export function automaticTitleOfRecord(record: unknown): string {
  const messages = (record as { messages?: unknown } | null)?.messages;
  if (!Array.isArray(messages)) return '';
  const first = messages.find(
    (m): m is { content: string } =>
      typeof m === 'object' && m !== null && (m as { role?: unknown }).role === 'user' && typeof (m as { content?: unknown }).content === 'string',
  );
  return first ? automaticTitle(first.content) : '';
}

// The threads one conversation holds in memory, visible or not, and the
// helpers that change their messages.

import type { DecisionSave } from './decisionFlow';
import {
  type BuildApproval,
  emptyThreadState,
  type Message,
  type MessageAction,
  type ModelChoice,
  type ThreadOperation,
  type ThreadState,
} from './types';

export interface Thread {
  id: string;
  messages: Message[];
  title: string;
  titleManual: boolean;
  state: ThreadState;
  choice: ModelChoice;
  op: ThreadOperation | null;
  opTimer: ReturnType<typeof setTimeout> | null;
  slow: boolean;
  stopCount: number;
  lastSave: Promise<boolean>;
  approvals: Map<string, BuildApproval>;
  decisionSave: DecisionSave | null;
}

export class ThreadStore {
  private threads = new Map<string, Thread>();
  visibleId: string;

  constructor(firstId: string) {
    this.visibleId = this.make(firstId).id;
  }

  get visible(): Thread {
    return this.threads.get(this.visibleId)!;
  }

  get(id: string): Thread | undefined {
    return this.threads.get(id);
  }

  has(id: string): boolean {
    return this.threads.has(id);
  }

  all(): IterableIterator<Thread> {
    return this.threads.values();
  }

  /** A new empty thread, or the one held under that id. */
  make(id: string): Thread {
    const t: Thread = {
      id,
      messages: [],
      title: '',
      titleManual: false,
      state: emptyThreadState(),
      choice: { planner: null, builder: null },
      op: null,
      opTimer: null,
      slow: false,
      stopCount: 0,
      lastSave: Promise.resolve(false),
      approvals: new Map(),
      decisionSave: null,
    };
    this.threads.set(id, t);
    return t;
  }

  heldOrNew(id: string): Thread {
    return this.threads.get(id) ?? this.make(id);
  }

  /** Every message that enters without a time gets the time of this change. */
  static stamp(messages: Message[]): Message[] {
    const now = new Date().toISOString();
    return messages.map((m) => (m.sentAt === undefined ? { ...m, sentAt: now } : m));
  }
}

export const removeButtons = (messages: readonly Message[]): Message[] =>
  messages.map((m) => {
    if (!m.action) return m;
    const { action: _, ...rest } = m;
    return rest;
  });

export const newestFounderSentAt = (messages: readonly Message[]): string | null => {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'user') return messages[i].sentAt ?? null;
  return null;
};

export const markFounder = (messages: Message[], sentAt: string | null | undefined, mark: 'sendFailed' | 'sendStopped'): Message[] =>
  sentAt ? messages.map((m) => (m.role === 'user' && m.sentAt === sentAt ? { ...m, [mark]: true } : m)) : messages;

export const founder = (content: string): Message => ({ role: 'user', content });
export const line = (content: string, extra: Partial<Message> = {}): Message => ({ role: 'assistant', content, ...extra });

export const BUTTON_BUILD = 'Yes, build';
export const buildAction = (blueprintId: string): MessageAction => ({ label: BUTTON_BUILD, kind: 'build', blueprintId });

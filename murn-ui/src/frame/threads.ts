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

// Builds, decision saves and decision status changes of one project run one
// at a time, so the interface never has two of them waiting on the native
// project lock. The table is shared by every conversation in the page.

export type JobKind = 'build' | 'decision' | 'undo';

export interface JobInfo {
  id: string;
  threadId: string | null;
  kind: JobKind;
  label: string;
  canStart?: () => boolean;
}

export interface QueueSnapshot {
  running: JobInfo | null;
  waiting: JobInfo[];
}

export type JobOutcome<T> = { ran: true; value: T } | { ran: false };

interface Entry {
  info: JobInfo;
  start: () => void;
  cancel: () => void;
}

interface ProjectQueue {
  running: Entry | null;
  waiting: Entry[];
}

const queues = new Map<string, ProjectQueue>();
const observers = new Set<(projectId: string, snapshot: QueueSnapshot) => void>();

const info = (e: Entry): JobInfo => ({ id: e.info.id, threadId: e.info.threadId, kind: e.info.kind, label: e.info.label, canStart: e.info.canStart });

export function queueSnapshot(projectId: string): QueueSnapshot {
  const q = queues.get(projectId);
  return q ? { running: q.running ? info(q.running) : null, waiting: q.waiting.map(info) } : { running: null, waiting: [] };
}

function notify(projectId: string) {
  const q = queues.get(projectId);
  if (q && !q.running && q.waiting.length === 0) queues.delete(projectId);
  const snap = queueSnapshot(projectId);
  for (const o of [...observers]) o(projectId, snap);
}

export function observeQueues(fn: (projectId: string, snapshot: QueueSnapshot) => void): () => void {
  observers.add(fn);
  return () => observers.delete(fn);
}

export function tryStart(projectId: string): void {
  const q = queues.get(projectId);
  if (!q || q.running) return;
  const idx = q.waiting.findIndex((e) => !e.info.canStart || e.info.canStart());
  if (idx < 0) return;
  const [entry] = q.waiting.splice(idx, 1);
  q.running = entry;
  notify(projectId);
  entry.start();
}

export function enqueue<T>(projectId: string, job: JobInfo, work: () => Promise<T>): Promise<JobOutcome<T>> {
  return new Promise((resolve, reject) => {
    let q = queues.get(projectId);
    if (!q) {
      q = { running: null, waiting: [] };
      queues.set(projectId, q);
    }
    const entry: Entry = {
      info: job,
      start: () => {
        const finish = () => {
          const cur = queues.get(projectId);
          if (cur && cur.running === entry) {
            cur.running = null;
            notify(projectId);
          }
          tryStart(projectId);
        };
        let pending: Promise<T>;
        try {
          pending = work();
        } catch (e) {
          pending = Promise.reject(e);
        }
        pending.then(
          (value) => {
            finish();
            resolve({ ran: true, value });
          },
          (failure) => {
            finish();
            reject(failure);
          },
        );
      },
      cancel: () => resolve({ ran: false }),
    };
    q.waiting.push(entry);
    notify(projectId);
    tryStart(projectId);
  });
}

/** Cancels a waiting job; a running one goes on. */
export function cancelJob(projectId: string, jobId: string): boolean {
  const q = queues.get(projectId);
  if (!q) return false;
  const idx = q.waiting.findIndex((e) => e.info.id === jobId);
  if (idx < 0) return false;
  const [entry] = q.waiting.splice(idx, 1);
  notify(projectId);
  entry.cancel();
  tryStart(projectId);
  return true;
}

export const SAVE_JOB_CANCELLED = 'This save was stopped before it started, so nothing was changed.';

/** A decision save or undo: a cancelled job fails with its own sentence. */
export async function runSaveJob<T>(projectId: string, job: JobInfo, work: () => Promise<T>): Promise<T> {
  const outcome = await enqueue(projectId, job, work);
  if (!outcome.ran) throw SAVE_JOB_CANCELLED;
  return outcome.value;
}

// ---- decisions-changed notice ----

const decisionListeners = new Set<(projectId: string) => void>();

export function onDecisionsChanged(fn: (projectId: string) => void): () => void {
  decisionListeners.add(fn);
  return () => decisionListeners.delete(fn);
}

export function raiseDecisionsChanged(projectId: string): void {
  for (const fn of [...decisionListeners]) fn(projectId);
}

/** For tests: forget every queue. */
export function resetQueuesForTests(): void {
  queues.clear();
}

// Thread saves: one at a time per thread, each with a time limit. A save
// asked for while another of the same thread is on its way waits and is
// sent once that one has ended, with the thread as it is by then, so an
// older save never lands over a newer one and a burst of changes costs one
// save. A save that runs out of time counts as failed and the next one goes.

export const SAVE_TIME_LIMIT_MS = 20_000;

/** Sends the thread as it is now; answers whether it reached disk. */
export type SendSave = () => Promise<boolean>;

interface Next {
  send: SendSave;
  waiters: Array<(saved: boolean) => void>;
}

interface Lane {
  running: boolean;
  next: Next | null;
}

export class SaveQueue {
  private lanes = new Map<string, Lane>();

  /** `onOutcome` hears the end of every save sent: in time and answered, or not. */
  constructor(
    private readonly onOutcome: (threadId: string, saved: boolean) => void,
    private readonly timeLimitMs = SAVE_TIME_LIMIT_MS,
  ) {}

  /** Answers whether the save that carried this change reached disk. */
  save(threadId: string, send: SendSave): Promise<boolean> {
    let lane = this.lanes.get(threadId);
    if (!lane) {
      lane = { running: false, next: null };
      this.lanes.set(threadId, lane);
    }
    const l = lane;
    return new Promise<boolean>((resolve) => {
      if (l.next) {
        l.next.send = send;
        l.next.waiters.push(resolve);
      } else l.next = { send, waiters: [resolve] };
      if (!l.running) this.sendNext(threadId, l);
    });
  }

  /** Whether a save of the thread is on its way or waiting. */
  busy(threadId: string): boolean {
    return this.lanes.has(threadId);
  }

  private sendNext(threadId: string, lane: Lane): void {
    const job = lane.next;
    if (!job) {
      this.lanes.delete(threadId);
      return;
    }
    lane.next = null;
    lane.running = true;
    let ended = false;
    const end = (saved: boolean) => {
      if (ended) return;
      ended = true;
      clearTimeout(timer);
      lane.running = false;
      for (const w of job.waiters) w(saved);
      this.onOutcome(threadId, saved);
      this.sendNext(threadId, lane);
    };
    const timer = setTimeout(() => end(false), this.timeLimitMs);
    let answer: Promise<boolean>;
    try {
      answer = job.send();
    } catch {
      answer = Promise.resolve(false);
    }
    answer.then(
      (saved) => {
        if (!ended) end(saved);
        // A save that landed after its time ran out may sit over a newer one:
        // the thread as it is now is saved once more.
        else if (saved) void this.save(threadId, job.send);
      },
      () => end(false),
    );
  }
}

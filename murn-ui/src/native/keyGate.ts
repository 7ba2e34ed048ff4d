// What stands between the composer and sending: a key check with a time
// limit, and the state the composer shows for its verdict.

export type KeyCheckVerdict =
  | { verdict: 'clear' }
  | { verdict: 'key_found'; level: 'certain' | 'probable'; at: Array<{ start: number; end: number }> }
  | { verdict: 'could_not_check' };

export type GateState =
  | { phase: 'open' }
  | { phase: 'not_taken' }
  | {
      phase: 'blocked';
      level: 'certain' | 'probable';
      checkedText: string;
      at: Array<{ start: number; end: number }>;
    }
  | { phase: 'unchecked' };

export const CHECK_LIMIT_MS = 5000;

/** The check's verdict, or "could_not_check" when it fails or is slower than the limit. */
export function withCheckLimit(check: () => Promise<KeyCheckVerdict>, limit = CHECK_LIMIT_MS): Promise<KeyCheckVerdict> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ verdict: 'could_not_check' }), limit);
    let pending: Promise<KeyCheckVerdict>;
    try {
      pending = check();
    } catch {
      pending = Promise.resolve({ verdict: 'could_not_check' });
    }
    pending.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve({ verdict: 'could_not_check' });
      },
    );
  });
}

export function gateStateFromVerdict(verdict: KeyCheckVerdict, text: string): GateState {
  if (verdict.verdict === 'clear') return { phase: 'open' };
  if (verdict.verdict === 'key_found') {
    return { phase: 'blocked', level: verdict.level, checkedText: text, at: verdict.at };
  }
  return { phase: 'unchecked' };
}

/** Checks the text and hands it to the receiver only when it is clear. */
export async function checkBeforeSend(
  text: string,
  check: (text: string) => Promise<KeyCheckVerdict>,
  receiver: (text: string) => boolean | Promise<boolean>,
  limit = CHECK_LIMIT_MS,
): Promise<GateState> {
  const verdict = await withCheckLimit(() => check(text), limit);
  if (verdict.verdict === 'clear') {
    const taken = await receiver(text);
    return taken === false ? { phase: 'not_taken' } : { phase: 'open' };
  }
  return gateStateFromVerdict(verdict, text);
}

export function isProbableBlockFor(state: GateState, text: string): boolean {
  return state.phase === 'blocked' && state.level === 'probable' && state.checkedText === text;
}

import { afterEach, describe, expect, it, vi } from 'vitest';
import { checkBeforeSend, isProbableBlockFor, withCheckLimit, type KeyCheckVerdict } from './keyGate';

afterEach(() => vi.useRealTimers());

describe('KeyGate, check limit', () => {
  it('treats a check that answers after the limit as unchecked', async () => {
    vi.useFakeTimers();
    const slow = () => new Promise<KeyCheckVerdict>((r) => setTimeout(() => r({ verdict: 'clear' }), 6000));
    const pending = withCheckLimit(slow);
    await vi.advanceTimersByTimeAsync(5000);
    await expect(pending).resolves.toEqual({ verdict: 'could_not_check' });
  });

  it('treats a failed check as unchecked', async () => {
    await expect(withCheckLimit(() => Promise.reject('x'))).resolves.toEqual({ verdict: 'could_not_check' });
  });
});

describe('KeyGate, before sending', () => {
  const found: KeyCheckVerdict = { verdict: 'key_found', level: 'probable', at: [{ start: 0, end: 2 }] };

  it('hands only clear text to the receiver', async () => {
    const receiver = vi.fn(() => true);
    await expect(checkBeforeSend('hi', async () => ({ verdict: 'clear' }), receiver)).resolves.toEqual({ phase: 'open' });
    await expect(checkBeforeSend('hi', async () => found, receiver)).resolves.toEqual({
      phase: 'blocked',
      level: 'probable',
      checkedText: 'hi',
      at: [{ start: 0, end: 2 }],
    });
    await expect(checkBeforeSend('hi', async () => ({ verdict: 'could_not_check' }), receiver)).resolves.toEqual({ phase: 'unchecked' });
    expect(receiver).toHaveBeenCalledTimes(1);
  });

  it('reports a declined text as not taken', async () => {
    await expect(checkBeforeSend('hi', async () => ({ verdict: 'clear' }), () => false)).resolves.toEqual({ phase: 'not_taken' });
  });

  it('knows a probable block for the same text only', async () => {
    const state = await checkBeforeSend('hi', async () => found, () => true);
    expect(isProbableBlockFor(state, 'hi')).toBe(true);
    expect(isProbableBlockFor(state, 'hi!')).toBe(false);
  });
});

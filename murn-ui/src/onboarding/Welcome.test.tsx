import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Welcome } from './Welcome';

function motion(reduced: boolean) {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: reduced && q.includes('reduce'), media: q, addEventListener() {}, removeEventListener() {} }));
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const shown = (c: HTMLElement) => c.querySelector('[data-illustration-slot]')!.getAttribute('data-illustration-slot');

describe('Welcome, cards', () => {
  it('turns to the next card every six seconds and starts again after a click', () => {
    motion(false);
    vi.useFakeTimers();
    const { container } = render(<Welcome onContinue={() => undefined} />);
    expect(shown(container)).toBe('plan');
    act(() => vi.advanceTimersByTime(6000));
    expect(shown(container)).toBe('checks');
    fireEvent.click(container.querySelector('[data-welcome-row="0"]')!);
    act(() => vi.advanceTimersByTime(5000));
    expect(shown(container)).toBe('plan');
    act(() => vi.advanceTimersByTime(1000));
    expect(shown(container)).toBe('checks');
    act(() => vi.advanceTimersByTime(6000));
    expect(shown(container)).toBe('decision');
    act(() => vi.advanceTimersByTime(6000));
    expect(shown(container)).toBe('plan');
  });

  it('stays on the first card with no moving bar under reduced motion', () => {
    motion(true);
    vi.useFakeTimers();
    const { container } = render(<Welcome onContinue={() => undefined} />);
    act(() => vi.advanceTimersByTime(20000));
    expect(shown(container)).toBe('plan');
    expect(container.querySelector('[data-row-progress]')).toBeNull();
  });
});

import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BuildCycle, BuildResult } from '../conversation/types';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { PreviewPane, type PreviewState } from './PreviewPane';

const built: BuildResult = { files_written: ['index.html'], test_results: { status: 'not_run' }, receipt: { id: 'r1' } } as BuildResult;
const cycle = (id: string, closed = false): BuildCycle => ({
  blueprint: { id, title: `Plan ${id}`, steps: [] },
  result: closed ? built : null,
  error: null,
  timestamp: `2026-12-16T10:0${id.length}:00Z-${id}`,
  completed_at: closed ? '2026-12-16T11:00:00Z' : null,
});
const state = (threadId: string, cycles: BuildCycle[]): PreviewState => ({ cycles, plan: null, result: null, error: null, threadId });

// jsdom lays nothing out: the pane stands at 0 and each cycle part 500 px below the one before.
const PARTS = '[data-cycle-plan], [data-cycle-build]';
function laidOut(this: HTMLElement): DOMRect {
  const pane = this.closest<HTMLElement>('[data-preview-pane]');
  if (!pane || pane === this) return { top: 0 } as DOMRect;
  return { top: 500 * [...pane.querySelectorAll(PARTS)].indexOf(this) - pane.scrollTop } as DOMRect;
}

let bridge: FakeBridge;
let scrolled: Array<{ top: number; behavior: string }>;
beforeEach(() => {
  bridge = installFakeBridge({ verify_receipt: () => new Promise(() => undefined), ui_note: () => null });
  scrolled = [];
  HTMLElement.prototype.scrollTo = vi.fn(function (this: HTMLElement, o: ScrollToOptions) {
    scrolled.push({ top: o.top ?? 0, behavior: o.behavior ?? 'auto' });
  }) as unknown as HTMLElement['scrollTo'];
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(laidOut);
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
  delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo;
});

describe('Preview pane scrolling', () => {
  function mount(first: PreviewState) {
    const places = new Map<string, number>();
    const view = render(<PreviewPane preview={first} projectPath="/srv/p" hidden={false} places={places} />);
    const pane = view.container.querySelector('[data-preview-pane]') as HTMLElement;
    const show = (p: PreviewState, hidden = false) => {
      view.rerender(<PreviewPane preview={p} projectPath="/srv/p" hidden={hidden} places={places} />);
    };
    return { pane, show, places };
  }
  const scrollBy = (pane: HTMLElement, top: number) => {
    pane.scrollTop = top;
    fireEvent.scroll(pane);
  };

  it('keeps a place per thread, also across a hidden pane, and starts a new thread at the top', () => {
    const a = [cycle('a1', true), cycle('a2', true)];
    const { pane, show } = mount(state('A', a));
    scrollBy(pane, 640);
    show(state('B', [cycle('b1', true)]));
    expect(pane.scrollTop).toBe(0);
    scrollBy(pane, 90);
    show(state('A', a));
    expect(pane.scrollTop).toBe(640);
    show(state('A', a), true);
    pane.scrollTop = 0;
    show(state('A', a));
    expect(pane.scrollTop).toBe(640);
    show(state('B', [cycle('b1', true)]));
    expect(pane.scrollTop).toBe(90);
    expect(scrolled).toEqual([]);
  });

  it('jumps once more when a thread\'s cycles come after the thread itself', () => {
    const { pane, show } = mount(state('A', [cycle('a1', true), cycle('a2', true)]));
    scrollBy(pane, 300);
    show(state('B', []));
    show(state('A', []));
    pane.scrollTop = 0;
    show(state('A', [cycle('a1', true), cycle('a2', true)]));
    expect(pane.scrollTop).toBe(300);
    expect(scrolled).toEqual([]);
  });

  it.each([
    // Parts stand at 0, 500, 1000, …: plan a1, build a1, plan a2, (build a2).
    ['a new open cycle brings its plan to the top', [cycle('a1', true), cycle('a2')], 1000],
    ['a new closed cycle brings its build to the top', [cycle('a1', true), cycle('a2', true)], 1500],
    ['a cycle built since brings its build to the top', [cycle('a1', true)], 500],
  ])('%s', (_, next, top) => {
    const { show } = mount(state('A', [cycle('a1')]));
    act(() => show(state('A', next)));
    expect(scrolled).toEqual([{ top, behavior: 'smooth' }]);
  });
});

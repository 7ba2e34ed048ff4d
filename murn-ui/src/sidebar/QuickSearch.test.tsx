import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { QuickSearch } from './QuickSearch';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ session_list: () => [] });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('QuickSearch, focus', () => {
  it('keeps the focus inside while it shows and gives it back when it closes', () => {
    const under = document.createElement('button');
    under.textContent = 'Under the search';
    document.body.appendChild(under);
    under.focus();
    const { container, unmount } = render(
      <QuickSearch projects={[]} onClose={vi.fn()} onThread={vi.fn()} onAction={vi.fn()} />,
    );
    const field = container.querySelector('[data-search-panel] input') as HTMLInputElement;
    expect(document.activeElement).toBe(field);

    // Tab and Shift+Tab do not leave the input.
    expect(fireEvent.keyDown(field, { key: 'Tab' })).toBe(false);
    expect(fireEvent.keyDown(field, { key: 'Tab', shiftKey: true })).toBe(false);
    // Focus that reaches a control under the layer comes back.
    under.focus();
    expect(document.activeElement).toBe(field);
    // A press on the panel keeps the focus where it is.
    expect(fireEvent.mouseDown(container.querySelector('[data-search-panel]')!)).toBe(false);

    unmount();
    expect(document.activeElement).toBe(under);
    under.remove();
  });

  it('keeps the focus given back when a press on the dim layer closes it', () => {
    const under = document.createElement('textarea');
    document.body.appendChild(under);
    under.focus();
    const view = render(<QuickSearch projects={[]} onClose={() => view.unmount()} onThread={vi.fn()} onAction={vi.fn()} />);
    const dim = view.container.querySelector('[data-search-dim]') as HTMLElement;
    fireEvent.pointerDown(dim);
    // The press's mousedown closes it, and its default does not take the focus given back.
    expect(fireEvent.mouseDown(dim)).toBe(false);
    expect(view.container.querySelector('[data-search-panel]')).toBeNull();
    expect(document.activeElement).toBe(under);
    under.remove();
  });
});

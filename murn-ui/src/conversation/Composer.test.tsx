import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { findModel, type CatalogueEntry } from '../native/models';
import { BUSY_BUILDING, BUSY_PLANNING, BUSY_WORKING, Composer, type ComposerProps, KEY_UNCHECKED, NO_KEY_LABEL, PLACEHOLDER } from './Composer';

let bridge: FakeBridge;
const planner = findModel('openai', 'gpt-5.5') as CatalogueEntry;
const builder = findModel('deepseek', 'deepseek-flash') as CatalogueEntry;

function props(over: Partial<ComposerProps> = {}): ComposerProps {
  return {
    boardroom: planner,
    executor: builder,
    onSetBoardroom: vi.fn(),
    onSetExecutor: vi.fn(),
    onSend: vi.fn(() => true),
    onPlan: vi.fn(() => true),
    disabled: false,
    isBuilding: false,
    isPlanning: false,
    onStop: vi.fn(),
    ...over,
  };
}

const input = (c: HTMLElement) => c.querySelector('[data-composer-input]') as HTMLTextAreaElement;

beforeEach(() => {
  bridge = installFakeBridge({
    keychain_list: () => ['openai', 'deepseek'],
    check_message_for_key: () => ({ verdict: 'clear' }),
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('Composer, the text box', () => {
  it('keeps its one row when it cannot be measured (built out of sight)', () => {
    // jsdom lays nothing out, as a hidden workspace does not: scrollHeight is 0.
    const { container } = render(<Composer {...props()} />);
    const box = input(container);
    expect(box.style.height).not.toBe('0px');
    fireEvent.change(box, { target: { value: 'a' } });
    expect(box.style.height).not.toBe('0px');
  });

  it('takes the focus back when it can be used again, unless the founder is typing elsewhere', () => {
    const p = props({ disabled: true, isBuilding: true });
    const { container, rerender } = render(<Composer {...p} />);
    (document.activeElement as HTMLElement | null)?.blur();
    expect(document.activeElement).toBe(document.body);
    rerender(<Composer {...p} disabled={false} isBuilding={false} />);
    expect(document.activeElement).toBe(input(container));

    const other = document.createElement('input');
    document.body.appendChild(other);
    rerender(<Composer {...p} disabled />);
    other.focus();
    rerender(<Composer {...p} disabled={false} isBuilding={false} />);
    expect(document.activeElement).toBe(other);
    other.remove();
  });

  it('takes the focus when another thread is shown, unless the founder is typing elsewhere', () => {
    const p = props({ threadId: 'a' });
    const { container, rerender } = render(<Composer {...p} />);
    // The sidebar's new-thread button holds the focus after its click.
    const button = document.createElement('button');
    document.body.appendChild(button);
    button.focus();
    rerender(<Composer {...p} threadId="b" />);
    expect(document.activeElement).toBe(input(container));

    const field = document.createElement('input');
    document.body.appendChild(field);
    field.focus();
    rerender(<Composer {...p} threadId="c" />);
    expect(document.activeElement).toBe(field);
    button.focus();
    rerender(<Composer {...p} threadId="c" disabled={false} isBuilding={false} />);
    expect(document.activeElement).toBe(button);
    button.remove();
    field.remove();
  });

  it('hands the text over trimmed and as typed, so "/plan " can be told from "/plan"', async () => {
    const onSend = vi.fn(() => true);
    const { container } = render(<Composer {...props({ onSend })} />);
    fireEvent.change(input(container), { target: { value: '/plan ' } });
    await act(async () => void fireEvent.keyDown(input(container), { key: 'Enter' }));
    expect(onSend).toHaveBeenCalledWith('/plan', '/plan ');
  });

  it('says why it is disabled in place of its placeholder', () => {
    const cases: Array<[Partial<ComposerProps>, string]> = [
      [{}, PLACEHOLDER],
      [{ disabled: true, isBuilding: true }, BUSY_BUILDING],
      [{ disabled: true, isPlanning: true }, BUSY_PLANNING],
      [{ disabled: true }, BUSY_WORKING],
    ];
    for (const [over, placeholder] of cases) {
      const { container, unmount } = render(<Composer {...props(over)} />);
      expect(input(container).placeholder).toBe(placeholder);
      expect(input(container).disabled).toBe(!!over.disabled);
      unmount();
    }
  });
});

describe('Composer, the notice', () => {
  it('slides the last notice out for 150 ms before removing it', async () => {
    bridge.fail('check_message_for_key', 'no answer');
    const { container } = render(<Composer {...props()} />);
    fireEvent.change(input(container), { target: { value: 'hello' } });
    fireEvent.keyDown(input(container), { key: 'Enter' });
    const shown = await waitFor(() => {
      const n = container.querySelector('[data-composer-notice="unchecked"]');
      if (!n) throw new Error('no notice');
      return n;
    });
    expect(shown.parentElement).toHaveClass('murn-notice-in');

    vi.useFakeTimers();
    try {
      fireEvent.change(input(container), { target: { value: 'hello!' } });
      const leaving = container.querySelector('.murn-notice-out');
      expect(leaving?.textContent).toContain(KEY_UNCHECKED);
      // Going, it is no longer announced, and the box stays joined to it.
      expect(leaving!.querySelector('[role=alert]')).toBeNull();
      expect(container.querySelector('.murn-composer-box')).toHaveClass('murn-joined');
      act(() => vi.advanceTimersByTime(149));
      expect(container.querySelector('.murn-notice-out')).not.toBeNull();
      act(() => vi.advanceTimersByTime(1));
      expect(container.querySelector('.murn-notice-out')).toBeNull();
      expect(container.querySelector('.murn-composer-box')).not.toHaveClass('murn-joined');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Composer, the model menu', () => {
  async function openMenu(p: ComposerProps) {
    const r = render(<Composer {...p} />);
    fireEvent.click(r.getByLabelText('Change models'));
    const menu = await waitFor(() => r.container.querySelector('[data-model-menu]') as HTMLElement);
    await waitFor(() => expect(menu.querySelector('[data-no-key]')).not.toBeNull());
    return { ...r, menu };
  }
  const row = (menu: HTMLElement, id: string) => menu.querySelector(`[data-model-id="${id}"]`) as HTMLElement;

  it.each([
    [1200, 570, 570],
    [900, 570, 508],
    [380, 20, 8],
  ])('in a window %s px wide, with its button at %s, opens at %s', async (width, left, want) => {
    const wide = window.innerWidth;
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ left, top: 500 } as DOMRect);
    try {
      const { menu } = await openMenu(props());
      expect(menu.style.left).toBe(`${want}px`);
    } finally {
      rect.mockRestore();
      Object.defineProperty(window, 'innerWidth', { configurable: true, value: wide });
    }
  });

  it('gives the box the focus when Escape closes it from inside', async () => {
    const { menu, container } = await openMenu(props());
    const roleButton = row(menu, 'gpt-5.5').querySelector('button') as HTMLButtonElement;
    roleButton.focus();
    fireEvent.keyDown(roleButton, { key: 'Escape' });
    expect(container.querySelector('[data-model-menu]')).toBeNull();
    expect(document.activeElement).toBe(input(container));
  });

  it('chooses the plan model when a row is clicked, closes, and gives the box the focus', async () => {
    const p = props();
    const { menu, container } = await openMenu(p);
    fireEvent.click(row(menu, 'claude-sonnet-4-6').querySelector('.murn-model-label')!);
    expect(p.onSetBoardroom).toHaveBeenCalledWith(findModel('anthropic', 'claude-sonnet-4-6'));
    expect(p.onSetExecutor).not.toHaveBeenCalled();
    expect(container.querySelector('[data-model-menu]')).toBeNull();
    expect(document.activeElement).toBe(input(container));
  });

  it('chooses the highlighted row with Enter (plan) and Ctrl+Enter (build)', async () => {
    for (const [ctrlKey, role] of [[false, 'onSetBoardroom'], [true, 'onSetExecutor']] as const) {
      const p = props();
      const { menu, container, unmount } = await openMenu(p);
      // The highlight starts on the build model's row; one step down is the next model.
      fireEvent.keyDown(menu, { key: 'ArrowDown' });
      fireEvent.keyDown(menu, { key: 'Enter', ctrlKey });
      expect(p[role]).toHaveBeenCalledTimes(1);
      expect(container.querySelector('[data-model-menu]')).toBeNull();
      unmount();
    }
  });

  it('keeps the menu open when a role icon is pressed', async () => {
    const p = props();
    const { menu, container } = await openMenu(p);
    fireEvent.click(row(menu, 'gpt-5.5').querySelector('[title="Set as build model (Ctrl+Enter)"]')!);
    expect(p.onSetExecutor).toHaveBeenCalledWith(planner);
    expect(p.onSetBoardroom).not.toHaveBeenCalled();
    expect(container.querySelector('[data-model-menu]')).not.toBeNull();
  });

  it('marks the models whose provider has no key on this computer', async () => {
    const { menu } = await openMenu(props());
    const marked = [...menu.querySelectorAll('[data-no-key]')].map((el) => el.getAttribute('data-model-id'));
    expect(marked).toContain('claude-opus-4-8');
    expect(marked).toContain('~z-ai/glm-flash-latest');
    expect(marked).not.toContain('gpt-5.5');
    expect(marked).not.toContain('deepseek-flash');
    expect(row(menu, 'claude-opus-4-8').textContent).toContain(NO_KEY_LABEL);
    expect(row(menu, 'gpt-5.5').textContent).not.toContain(NO_KEY_LABEL);
  });

  it('marks nothing when the keyring cannot be listed', async () => {
    bridge.fail('keychain_list', 'The keyring is locked.');
    const r = render(<Composer {...props()} />);
    fireEvent.click(r.getByLabelText('Change models'));
    const menu = await waitFor(() => r.container.querySelector('[data-model-menu]') as HTMLElement);
    await act(async () => {
      await Promise.resolve();
    });
    expect(menu.querySelector('[data-no-key]')).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import { ensureNoticeKeyframes, ensureStyle } from './animations';
import { wordmarkSize } from './Wordmark';

describe('Theme, wordmark', () => {
  it.each([
    [12, 66.26, 17.97],
    [56, 309.21, 83.85],
  ])('at letter height %s is %s by %s', (h, width, height) => {
    expect(wordmarkSize(h)).toEqual({ width, height });
  });
});

describe('Theme, animation styles', () => {
  it('adds one style element and reuses it', () => {
    const a = ensureNoticeKeyframes();
    const b = ensureNoticeKeyframes();
    expect(a).toBe(b);
    expect(document.querySelectorAll('#murn-notice-keyframes')).toHaveLength(1);
    expect(a.textContent).toContain('@keyframes murn-notice-in');
  });

  it('replaces the text only when it differs', () => {
    const el = ensureStyle('murn-test-style', 'a{}');
    const node = el.firstChild;
    ensureStyle('murn-test-style', 'a{}');
    expect(el.firstChild).toBe(node);
    ensureStyle('murn-test-style', 'b{}');
    expect(el.textContent).toBe('b{}');
  });
});

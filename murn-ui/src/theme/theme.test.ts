import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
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

describe('Theme, stylesheet values', () => {
  const css = (path: string) => readFileSync(new URL(path, import.meta.url), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  // The declarations of the first rule whose selector list holds exactly `selector`.
  const rule = (text: string, selector: string) => {
    for (const m of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
      if (m[1].split(',').some((s) => s.trim() === selector)) return m[2].replace(/\s+/g, ' ');
    }
    throw new Error(`no rule for ${selector}`);
  };

  it('names only the generic families, which the desktop maps to its own fonts', () => {
    const tokens = css('./tokens.css');
    expect(rule(tokens, ':root')).toMatch(/--font-sans: sans-serif;/);
    expect(rule(tokens, ':root')).toMatch(/--font-mono: monospace;/);
  });

  it.each([
    ['../conversation/conversation.css', '.murn-model-menu'],
    ['../dashboard/bridge.css', '.murn-bridge-currency-list'],
    ['../frame/frame.css', '.murn-menu'],
  ])('%s %s has the look of a menu', (file, selector) => {
    const decl = rule(css(file), selector);
    expect(decl).toContain('border: 1px solid var(--border-subtle)');
    expect(decl).toContain('border-radius: var(--radius-md)');
    expect(decl).toContain('box-shadow: 0 8px 24px var(--overlay)');
    expect(decl).toContain('background: var(--bg-surface)');
  });
});

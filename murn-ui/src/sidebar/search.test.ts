import { describe, expect, it } from 'vitest';
import { moveSelection, searchResults, type SearchItem } from './search';

const item = (threadId: string, title: string, updated: string, projectName = 'Bakery'): SearchItem => ({
  projectId: 'p',
  projectName,
  threadId,
  title,
  updated,
});

describe('QuickSearch, results', () => {
  it('lists the 9 most recent threads and both actions for an empty query', () => {
    const items = Array.from({ length: 12 }, (_, i) => item(`t${i}`, `Thread ${i}`, `2026-01-${String(i + 1).padStart(2, '0')}`));
    const r = searchResults(items, '  ');
    expect(r.threads.map((t) => t.threadId)).toEqual(['t11', 't10', 't9', 't8', 't7', 't6', 't5', 't4', 't3']);
    expect(r.actions.map((a) => a.key)).toEqual(['add-project', 'settings']);
  });

  it('matches titles and project names, folded', () => {
    const items = [item('a', 'Reset the   Footer', '1'), item('b', 'Menu', '2', 'Sunset Café'), item('c', 'Other', '3')];
    const r = searchResults(items, 'SET');
    expect(r.threads.map((t) => t.threadId)).toEqual(['b', 'a']);
    expect(r.actions.map((a) => a.key)).toEqual(['settings']);
    expect(searchResults(items, 'reset the footer').threads.map((t) => t.threadId)).toEqual(['a']);
  });

  it('keeps the order of ties', () => {
    const r = searchResults([item('a', 'x', ''), item('b', 'x', ''), item('c', 'x', 'z')], 'x');
    expect(r.threads.map((t) => t.threadId)).toEqual(['c', 'a', 'b']);
  });
});

describe('QuickSearch, selection', () => {
  it.each([
    [null, 3, 1, 0],
    [null, 3, -1, 2],
    [0, 3, -1, 2],
    [2, 3, 1, 0],
    [0, 0, 1, null],
  ] as const)('from %s of %s moving %s gives %s', (from, count, dir, to) => {
    expect(moveSelection(from, count, dir)).toBe(to);
  });
});

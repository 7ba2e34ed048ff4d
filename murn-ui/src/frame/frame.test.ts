import { beforeEach, describe, expect, it } from 'vitest';
import {
  activeAfterRemoval,
  chooseScreen,
  dragRight,
  dragSidebar,
  fitPanelWidths,
  initials,
  restoreOpenProjects,
  type OpenProject,
} from './layout';
import { automaticTitle, automaticTitleOfRecord } from './threads';
import { readDecisionsOpen, readDismissedVersion, readPanelWidths, readTabNames, readWorkspace, renameTab, STORAGE_KEYS } from './storage';

const founder = (name: string) => ({ name, email: '', asked: true });
const project = (id: string) => ({ id, name: id.toUpperCase(), path: `/srv/${id}`, created_at: '' });

beforeEach(() => localStorage.clear());

describe('Frame, screen choice', () => {
  it.each([
    [null, true, false, 'loading'],
    [founder('Ann'), null, false, 'loading'],
    [founder('Ann'), true, false, 'app'],
    [founder('Ann'), false, false, 'setup'],
    [founder('  '), true, false, 'setup'],
    [founder(''), false, false, 'welcome'],
    [founder(''), false, true, 'setup'],
  ] as const)('founder %j keys %s continued %s gives %s', (f, keys, cont, screen) => {
    expect(chooseScreen(f, keys, cont)).toBe(screen);
  });
});

describe('Frame, restoring open projects', () => {
  it('keeps stored projects still listed, in stored order', () => {
    const r = restoreOpenProjects({ openTabIds: ['b', 'gone', 'a'], activeId: 'a' }, [project('a'), project('b')]);
    expect(r.open.map((p) => p.id)).toEqual(['b', 'a']);
    expect(r.activeId).toBe('a');
  });

  it('takes the first when the stored active one is gone', () => {
    expect(restoreOpenProjects({ openTabIds: ['a', 'b'], activeId: 'x' }, [project('a'), project('b')]).activeId).toBe('a');
  });

  it('opens "default" when nothing stored is left, else nothing', () => {
    expect(restoreOpenProjects({ openTabIds: ['gone'], activeId: '' }, [project('default'), project('a')])).toMatchObject({
      activeId: 'default',
    });
    expect(restoreOpenProjects(null, [project('a')])).toEqual({ open: [], activeId: '' });
  });
});

describe('Frame, removing a tab', () => {
  const open: OpenProject[] = [project('a'), project('b'), project('c')];
  it.each([
    ['a', 'a', 'b'],
    ['b', 'b', 'a'],
    ['c', 'a', 'a'],
  ])('removing %s while %s is active leaves %s', (removed, active, next) => {
    expect(activeAfterRemoval(open, removed, active)).toBe(next);
  });
  it('leaves none after the only one', () => {
    expect(activeAfterRemoval([project('a')], 'a', 'a')).toBe('');
  });
});

describe('Frame, panel widths', () => {
  it('fits a 900-pixel workspace by shrinking the right panel first', () => {
    expect(fitPanelWidths(900, { sidebar: 240, right: 420 }, true)).toEqual({ sidebar: 200, right: 280 });
  });

  it('keeps wanted widths when there is room or no width is known', () => {
    expect(fitPanelWidths(1600, { sidebar: 240, right: 420 }, true)).toEqual({ sidebar: 240, right: 420 });
    expect(fitPanelWidths(0, { sidebar: 240, right: 420 }, true)).toEqual({ sidebar: 240, right: 420 });
    expect(fitPanelWidths(700, { sidebar: 240, right: 420 }, false)).toEqual({ sidebar: 220, right: 0 });
  });

  it('limits drags so that the centre keeps 480 pixels', () => {
    expect(dragSidebar(400, 1200, 420)).toBe(300);
    expect(dragSidebar(100, 1200, 420)).toBe(200);
    expect(dragRight(300, 1200, 240)).toBe(480);
    expect(dragRight(1100, 1200, 240)).toBe(280);
  });

  it('reads stored widths clamped and rounded, defaults for bad values', () => {
    localStorage.setItem(STORAGE_KEYS.panelWidths, JSON.stringify({ sidebar: 1000, right: 300.6 }));
    expect(readPanelWidths()).toEqual({ sidebar: 420, right: 301 });
    localStorage.setItem(STORAGE_KEYS.panelWidths, JSON.stringify({ sidebar: 'x', right: null }));
    expect(readPanelWidths()).toEqual({ sidebar: 240, right: 420 });
    localStorage.setItem(STORAGE_KEYS.panelWidths, '{');
    expect(readPanelWidths()).toEqual({ sidebar: 240, right: 420 });
  });
});

describe('Frame, stored values', () => {
  it('renames a tab with collapsed white space and forgets an empty name', () => {
    renameTab('a', '  My   site \n ');
    expect(readTabNames()).toEqual({ a: 'My site' });
    renameTab('a', 'x'.repeat(100));
    expect(readTabNames().a).toHaveLength(80);
    renameTab('a', '   ');
    expect(readTabNames()).toEqual({});
  });

  it('drops stored names that are not plain texts', () => {
    localStorage.setItem(STORAGE_KEYS.tabNames, JSON.stringify({ a: ' A ', b: '  ', c: 3 }));
    expect(readTabNames()).toEqual({ a: 'A' });
  });

  it('reads the workspace only in its shape', () => {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['a', 1], activeId: 2 }));
    expect(readWorkspace()).toEqual({ openTabIds: ['a'], activeId: '' });
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: 'a' }));
    expect(readWorkspace()).toBeNull();
  });

  it('reads plain-text flags and versions strictly', () => {
    localStorage.setItem(STORAGE_KEYS.decisionsPanelOpen, 'yes');
    expect(readDecisionsOpen()).toBe(false);
    localStorage.setItem(STORAGE_KEYS.decisionsPanelOpen, 'true');
    expect(readDecisionsOpen()).toBe(true);
    localStorage.setItem(STORAGE_KEYS.updateDismissed, '"1.2.0"');
    expect(readDismissedVersion()).toBeNull();
    localStorage.setItem(STORAGE_KEYS.updateDismissed, '1.2.0');
    expect(readDismissedVersion()).toBe('1.2.0');
  });
});

describe('Frame, initials', () => {
  it.each([
    ['Ann Lee', 'AL'],
    ['ann', 'A'],
    ['  ', ''],
    ['— Ann — Marie Lee', 'AL'],
    ['émile zola', 'ÉZ'],
    ['李 小龍', '李小'],
    ['!!! ???', ''],
  ])('%j gives %j', (name, want) => {
    expect(initials(name)).toBe(want);
  });
});

describe('Threads, automatic title', () => {
  it.each([
    ['## **Fix** the menu bar please, it overlaps the logo on small screens', 'Fix the menu bar please, it overlaps the…'],
    ['- make it *blue*\n> and `code` _here_', 'make it blue and here'],
    ['  short  ', 'short'],
    ['x'.repeat(40), 'x'.repeat(40)],
    ['', ''],
  ])('%j gives %j', (content, title) => {
    expect(automaticTitle(content)).toBe(title);
  });

  it('takes the first founder message of a record, and nothing without one', () => {
    const record = { messages: [{ role: 'assistant', content: 'Hi' }, { role: 'user', content: 'Footer' }, { role: 'user', content: 'Other' }] };
    expect(automaticTitleOfRecord(record)).toBe('Footer');
    expect(automaticTitleOfRecord({ messages: [{ role: 'assistant', content: 'Hi' }] })).toBe('');
    expect(automaticTitleOfRecord(null)).toBe('');
  });
});

import { act, cleanup, fireEvent, render, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { AppFrame } from '../frame/AppFrame';
import { STORAGE_KEYS } from '../frame/storage';
import { threadRenameToSend } from './Sidebar';

let bridge: FakeBridge;
let storedTitles: Record<string, string> = {};
const threads = (n: number) =>
  Array.from({ length: n }, (_, i) => ({
    id: `t${i + 1}`,
    title: storedTitles[`t${i + 1}`] ?? (i === 0 ? '' : `Thread ${i + 1}`),
    preview: 'preview text',
    updated_at: `2026-01-0${i + 1}`,
  }));

function start(threadCount: number) {
  localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['p'], activeId: 'p' }));
  bridge = installFakeBridge({
    ui_note: () => null,
    founder_get: () => ({ name: 'Ann', email: '', asked: true }),
    keychain_list: () => ['openai'],
    list_projects: () => [{ id: 'p', name: 'Bakery', path: '/srv/p', created_at: '' }],
    session_list: () => threads(threadCount),
    session_rename: (a) => {
      storedTitles[String(a.sessionId)] = String(a.title);
      return { session_id: a.sessionId, status: 'ok' };
    },
    session_delete: (a) => ({ session_id: a.sessionId, status: 'ok' }),
    session_load: () => ({
      id: 't2',
      messages: [
        { role: 'assistant', content: 'Hello' },
        { role: 'user', content: '## **Fix** the menu bar please, it overlaps the logo on small screens' },
      ],
    }),
    tab_icon_get: () => null,
    update_notice_check: () => null,
  });
  return render(<AppFrame />);
}

async function list(container: HTMLElement) {
  return waitFor(() => {
    const found = container.querySelector('[data-workspace-active] [data-folder-threads="p"], [data-folder-threads="p"]');
    if (!found || found.querySelectorAll('[data-thread-row]').length === 0) throw new Error('no threads yet');
    return found as HTMLElement;
  });
}

beforeEach(() => {
  storedTitles = {};
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('Sidebar, thread list', () => {
  it('shows six threads and Show more, then all and Show less', async () => {
    const { container } = start(7);
    const l = await list(container);
    expect(l.querySelectorAll('[data-thread-row]')).toHaveLength(6);
    fireEvent.click(within(l).getByText('Show more'));
    await waitFor(() => expect(l.querySelectorAll('[data-thread-row]')).toHaveLength(7));
    expect(within(l).getByText('Show less')).toBeTruthy();
  });

  it('shows no button for exactly six threads and labels an untitled thread by its preview', async () => {
    const { container } = start(6);
    const l = await list(container);
    expect(l.querySelector('[data-show-more]')).toBeNull();
    expect(l.querySelector('[data-thread-name="t1"]')!.textContent).toBe('preview text');
  });

  it('lists a new thread first as "New thread" until the service lists it', async () => {
    const { container } = start(2);
    const l = await list(container);
    fireEvent.click(container.querySelector('[data-folder-new-thread]')!);
    await waitFor(() => expect(l.querySelectorAll('[data-thread-row]')).toHaveLength(3));
    expect(l.querySelector('[data-thread-row] [data-thread-name]')!.textContent).toBe('New thread');
  });

  it('renames through the keyboard and sends nothing for Escape', async () => {
    const { container } = start(3);
    const l = await list(container);
    fireEvent.doubleClick(l.querySelector('[data-thread-name="t2"]')!);
    const input = within(l).getByLabelText('Thread name');
    fireEvent.change(input, { target: { value: 'Other' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    fireEvent.blur(input);
    expect(bridge.callsOf('session_rename')).toEqual([]);
    fireEvent.doubleClick(l.querySelector('[data-thread-name="t2"]')!);
    const again = within(l).getByLabelText('Thread name');
    fireEvent.change(again, { target: { value: '  New   name ' } });
    fireEvent.keyDown(again, { key: 'Enter' });
    fireEvent.blur(again);
    await waitFor(() => expect(bridge.callsOf('session_rename')).toEqual([{ projectId: 'p', sessionId: 't2', title: 'New name' }]));
  });

  it.each(['Enter', 'Escape'])('gives the focus back to the row when %s ends the renaming', async (key) => {
    const { container } = start(3);
    const l = await list(container);
    fireEvent.doubleClick(l.querySelector('[data-thread-name="t2"]')!);
    const input = within(l).getByLabelText('Thread name');
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: 'Other' } });
    fireEvent.keyDown(input, { key });
    await waitFor(() => expect(within(l).queryByLabelText('Thread name')).toBeNull());
    expect(document.activeElement).toBe(l.querySelector('[data-thread-row="t2"]'));
  });

  it('gives the focus back to the options button when its menu is closed with Escape', async () => {
    const { container } = start(3);
    const l = await list(container);
    const button = l.querySelector('[data-thread-row="t2"] [aria-label="Thread options"]') as HTMLButtonElement;
    fireEvent.click(button);
    const item = await waitFor(() => within(l).getByRole('menuitem', { name: 'Rename' }));
    expect(document.activeElement).toBe(item);
    fireEvent.keyDown(item, { key: 'Escape' });
    await waitFor(() => expect(within(l).queryByRole('menu')).toBeNull());
    expect(document.activeElement).toBe(button);
  });

  it('renames a thread to blank as its automatic title', async () => {
    const { container } = start(3);
    const l = await list(container);
    fireEvent.doubleClick(l.querySelector('[data-thread-name="t2"]')!);
    const input = within(l).getByLabelText('Thread name');
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() =>
      expect(bridge.callsOf('session_rename')).toEqual([
        { projectId: 'p', sessionId: 't2', title: 'Fix the menu bar please, it overlaps the…' },
      ]),
    );
  });

  it('deletes a thread from its menu without asking', async () => {
    const { container } = start(3);
    const l = await list(container);
    const row = l.querySelector('[data-thread-row="t3"]') as HTMLElement;
    fireEvent.click(within(row).getByLabelText('Thread options'));
    fireEvent.click(within(row).getByText('Delete'));
    await waitFor(() => expect(bridge.callsOf('session_delete')).toEqual([{ projectId: 'p', sessionId: 't3' }]));
  });

  it('renames a project from its menu and keeps the name', async () => {
    const { container } = start(1);
    await list(container);
    const folder = container.querySelector('[data-folder="p"]') as HTMLElement;
    fireEvent.click(within(folder).getByLabelText('Project options'));
    fireEvent.click(within(folder).getByText('Rename'));
    const input = within(folder).getByLabelText('Project name');
    fireEvent.change(input, { target: { value: 'My  bakery' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.tabNames)!)).toEqual({ p: 'My bakery' });
    expect(container.querySelector('[data-breadcrumb]')!.textContent).toContain('My bakery');
  });
});

describe('Sidebar, thread title in the top bar', () => {
  it('shows a thread title cleaned as the service stores it, an override included', async () => {
    storedTitles = { t2: '\u202eLinks\u2028\u200b  page\u0007' };
    const { container } = start(3);
    const l = await list(container);
    fireEvent.click(l.querySelector('[data-thread-name="t2"]')!);
    const shown = () => container.querySelector('[data-breadcrumb] .murn-top-bar-thread')?.textContent;
    await waitFor(() => expect(shown()).toBe('Links page'));
    fireEvent.doubleClick(l.querySelector('[data-thread-name="t2"]')!);
    const input = within(l).getByLabelText('Thread name');
    fireEvent.change(input, { target: { value: 'Menu\u2029bar\u202e' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(bridge.callsOf('session_rename')).toEqual([{ projectId: 'p', sessionId: 't2', title: 'Menu bar' }]));
    await waitFor(() => expect(shown()).toBe('Menu bar'));
  });
});

describe('Sidebar, rename rule', () => {
  it.each([
    ['Footer', 'Footer', 'Footer', null],
    ['  ', 'preview text', '', null],
    ['  ', 'Footer', 'Footer', ''],
    ['Footer  colours', 'Footer', 'Footer', 'Footer colours'],
    ['x'.repeat(90), 'a', 'a', 'x'.repeat(80)],
    ['\u202eevil\u200b  name\u2028', 'Footer', 'Footer', 'evil name'],
    ['\u200e\u200f\u2066', 'Footer', 'Footer', ''],
    ['Footer\u200b', 'Footer', 'Footer', null],
  ])('%j over label %j (stored %j) sends %j', (typed, label, stored, sent) => {
    expect(threadRenameToSend(typed, label, stored)).toBe(sent);
  });
});

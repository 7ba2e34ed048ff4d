import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { FALLBACK_SENTENCES } from '../plain/sentences';
import { AppFrame } from './AppFrame';
import { enqueue, resetQueuesForTests } from '../conversation/jobQueue';
import { STORAGE_KEYS } from './storage';
import { sampleDecisions } from '../decisions/fixtures';
import { askFirstScreenData, FIRST_SCREEN_EVENT, firstAnswersIn, resetFirstScreenSignalForTests } from './firstScreen';

const project = (id: string, name = id) => ({ id, name, path: `/srv/${id}`, created_at: '2026-01-01' });

let bridge: FakeBridge;
function setup(over: { name?: string; keys?: string[]; projects?: ReturnType<typeof project>[] } = {}) {
  let founder = { name: over.name ?? 'Ann Lee', email: '', asked: true };
  let keys = over.keys ?? ['openai'];
  bridge = installFakeBridge({
    ui_note: () => null,
    founder_get: () => founder,
    founder_set: (a) => (founder = { name: String(a.name), email: String(a.email), asked: true }),
    keychain_list: () => keys,
    provider_verify_key: () => null,
    keychain_store: (a) => {
      keys = [...keys, String(a.provider)];
    },
    keychain_delete: (a) => {
      keys = keys.filter((k) => k !== a.provider);
    },
    list_projects: () => over.projects ?? [],
    session_list: () => [],
    tab_icon_get: () => null,
    update_notice_check: () => null,
  });
}

const el = (container: HTMLElement, css: string) =>
  waitFor(() => {
    const found = container.querySelector(css);
    if (!found) throw new Error(`no ${css}`);
    return found as HTMLElement;
  });

// Lets effects of a render that a resolved command caused attach their listeners.
const flush = () => act(async () => undefined);

const emit = (event: string, payload: unknown = null) => act(() => window.__murn!.emit(event, payload));

beforeEach(() => {
  resetQueuesForTests();
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('AppFrame, screens', () => {
  it.each([
    [{ name: '', keys: [] }, '[data-first-welcome]'],
    [{ name: 'Ann', keys: [] }, '[data-set-up]'],
    [{ name: '', keys: ['openai'] }, '[data-set-up]'],
    [{ name: 'Ann', keys: ['groq'] }, '[data-rail]'],
  ])('%j shows %s', async (over, mark) => {
    setup(over);
    const { container } = render(<AppFrame />);
    await waitFor(() => expect(container.querySelector(mark)).not.toBeNull());
  });

  it('announces the first screen past loading once', async () => {
    resetFirstScreenSignalForTests();
    const seen: string[] = [];
    const listener = () => seen.push(document.querySelector('[data-rail]') ? 'workspace' : 'other');
    window.addEventListener(FIRST_SCREEN_EVENT, listener);
    try {
      setup();
      const { container } = render(<AppFrame />);
      await waitFor(() => expect(container.querySelector('[data-rail]')).not.toBeNull());
      await flush();
      expect(seen).toEqual(['workspace']);
      cleanup();
      render(<AppFrame />);
      await flush();
      expect(seen).toEqual(['workspace']);
    } finally {
      window.removeEventListener(FIRST_SCREEN_EVENT, listener);
    }
  });

  it('shows the app only once its tabs are known, never "No project open" first', async () => {
    resetFirstScreenSignalForTests();
    let answer!: (list: unknown) => void;
    setup();
    bridge.on('list_projects', () => new Promise((res) => (answer = res)));
    const shown = new Set<string>();
    const watch = new MutationObserver(() => {
      if (document.querySelector('.murn-no-project')) shown.add('no project');
      if (document.querySelector('[data-rail]')) shown.add('app');
    });
    watch.observe(document.body, { childList: true, subtree: true });
    const announced: boolean[] = [];
    const listener = () => announced.push(document.querySelector('.murn-workspace') !== null);
    window.addEventListener(FIRST_SCREEN_EVENT, listener);
    try {
      const { container } = render(<AppFrame />);
      await waitFor(() => expect(bridge.callsOf('keychain_list')).toHaveLength(1));
      await flush();
      expect(container.querySelector('.murn-loading')).not.toBeNull();
      await act(async () => answer([project('default', 'Bakery')]));
      await el(container, '.murn-workspace');
      await flush();
      expect([...shown]).toEqual(['app']);
      expect(announced).toEqual([true]);
    } finally {
      watch.disconnect();
      window.removeEventListener(FIRST_SCREEN_EVENT, listener);
    }
  });

  it('takes the answers asked for before it was drawn, without asking again', async () => {
    setup();
    askFirstScreenData();
    expect(bridge.calls.map((c) => c.cmd).sort()).toEqual(['founder_get', 'keychain_list', 'list_projects']);
    const { container } = render(<AppFrame />);
    await el(container, '[data-rail]');
    expect(bridge.callsOf('founder_get')).toHaveLength(1);
    expect(bridge.callsOf('list_projects')).toHaveLength(1);
  });

  it.each([
    ['the welcome', { name: '', keys: [] }, '[data-first-welcome]'],
    ['setup', { name: 'Ann', keys: [] }, '[data-set-up]'],
  ])('draws %s in its first commit when the answers that choose it are already in', async (_, over, mark) => {
    setup(over);
    askFirstScreenData();
    await firstAnswersIn(1000);
    const commits: string[] = [];
    const watch = new MutationObserver(() =>
      commits.push(document.querySelector('.murn-loading') ? 'loading' : document.querySelector(mark) ? 'screen' : 'other'),
    );
    watch.observe(document.body, { childList: true, subtree: true });
    try {
      const { container } = render(<AppFrame />);
      await el(container, mark);
      expect(commits[0]).toBe('screen');
      expect(commits).not.toContain('loading');
    } finally {
      watch.disconnect();
    }
  });

  it('waits for the answers that choose the first screen only so long', async () => {
    setup();
    bridge.on('founder_get', () => new Promise(() => undefined));
    askFirstScreenData();
    const waited = await Promise.race([
      firstAnswersIn(20).then(() => 'drawn'),
      new Promise((r) => setTimeout(() => r('still waiting'), 2000)),
    ]);
    expect(waited).toBe('drawn');
    const { container } = render(<AppFrame />);
    await flush();
    expect(container.querySelector('.murn-loading')).not.toBeNull();
  });

  it('continues from the welcome on Enter, not on Shift+Enter', async () => {
    setup({ name: '', keys: [] });
    const { container } = render(<AppFrame />);
    await screen.findByText('Continue');
    await flush();
    fireEvent.keyDown(window, { key: 'Enter', shiftKey: true });
    expect(container.querySelector('[data-first-welcome]')).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(container.querySelector('[data-set-up]')).not.toBeNull();
  });

  it('goes from setup to the app with a name and a checked key', async () => {
    setup({ name: '', keys: [] });
    const { container } = render(<AppFrame />);
    fireEvent.click(await screen.findByText('Continue'));
    const start = await screen.findByText('Start building');
    expect(start.closest('button')).toBeDisabled();
    fireEvent.change(screen.getByLabelText('Your name'), { target: { value: 'Ann' } });
    fireEvent.click(container.querySelector('[data-add-key="deepseek"]')!);
    fireEvent.change(screen.getByLabelText('DeepSeek API key'), { target: { value: 'sk-key' } });
    fireEvent.keyDown(screen.getByLabelText('DeepSeek API key'), { key: 'Enter' });
    await waitFor(() => expect(container.querySelector('[data-setup-status]')!.textContent).toBe("✓ Name · ✓ One AI connected. You're ready."));
    await flush();
    fireEvent.keyDown(window, { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(container.querySelector('[data-rail]')).not.toBeNull());
    expect(bridge.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['provider_verify_key', 'keychain_store', 'founder_set']));
    expect(bridge.callsOf('founder_set')[0]).toEqual({ name: 'Ann', email: '' });
  });

  it('brings the key field, its button and then its error into view when a key is added', async () => {
    setup({ name: 'Ann', keys: [] });
    const seen: Array<{ mark: string; block?: ScrollLogicalPosition }> = [];
    const real = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element, o?: boolean | ScrollIntoViewOptions) {
      seen.push({ mark: this.hasAttribute('data-key-entry') ? 'entry' : this.tagName, block: typeof o === 'object' ? o.block : undefined });
    };
    try {
      bridge.fail('provider_verify_key', 'The API key was rejected (HTTP 401)');
      const { container } = render(<AppFrame />);
      fireEvent.click(await el(container, '[data-add-key="deepseek"]'));
      expect(seen).toEqual([{ mark: 'entry', block: 'nearest' }]);
      fireEvent.change(screen.getByLabelText('DeepSeek API key'), { target: { value: 'sk-key' } });
      fireEvent.keyDown(screen.getByLabelText('DeepSeek API key'), { key: 'Enter' });
      await waitFor(() => expect(container.querySelector('[data-key-entry] [role="alert"]')).not.toBeNull());
      // The scroll follows the error's render in an effect of its own.
      await waitFor(() => expect(seen).toEqual([{ mark: 'entry', block: 'nearest' }, { mark: 'entry', block: 'nearest' }]));
    } finally {
      Element.prototype.scrollIntoView = real;
    }
  });

  it('shows a refused key in plain words and keeps what was typed', async () => {
    setup({ name: 'Ann', keys: [] });
    bridge.fail('provider_verify_key', 'could not build the verification client: TLS init');
    const { container } = render(<AppFrame />);
    fireEvent.click(await el(container, '[data-add-key="openai"]'));
    fireEvent.change(screen.getByLabelText('OpenAI API key'), { target: { value: 'sk-x' } });
    fireEvent.click(container.querySelector('[data-check-and-save]')!);
    expect(await screen.findByRole('alert')).toHaveTextContent(FALLBACK_SENTENCES.key);
    expect(screen.getByLabelText('OpenAI API key')).toHaveValue('sk-x');
  });
});

describe('AppFrame, open projects', () => {
  it('restores stored tabs the service still lists', async () => {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['b', 'gone'], activeId: 'b' }));
    setup({ projects: [project('a', 'Alpha'), project('b', 'Beta')] });
    const { container } = render(<AppFrame />);
    await waitFor(() => expect(container.querySelector('[data-folder="b"]')).not.toBeNull());
    expect(container.querySelector('[data-folder="a"]')).toBeNull();
    await waitFor(() =>
      expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.workspace)!)).toEqual({ openTabIds: ['b'], activeId: 'b' }),
    );
  });

  it('keeps the stored tabs when the project list fails at start', async () => {
    const stored = JSON.stringify({ openTabIds: ['a', 'b'], activeId: 'b' });
    localStorage.setItem(STORAGE_KEYS.workspace, stored);
    setup();
    bridge.fail('list_projects', 'Failed to reach daemon at 127.0.0.1:8001: refused');
    render(<AppFrame />);
    expect(await screen.findByText('No project open')).toBeTruthy();
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(localStorage.getItem(STORAGE_KEYS.workspace)).toBe(stored);
  });

  it('opens a recent project only when the service lists it', async () => {
    setup({ projects: [project('p-42', 'Bakery')] });
    const { container } = render(<AppFrame />);
    await screen.findByText('No project open');
    emit('menu://open-recent', 'nope');
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(container.querySelector('[data-folder]')).toBeNull();
    emit('menu://open-recent', 'p-42');
    await waitFor(() => expect(container.querySelector('[data-folder="p-42"]')).not.toBeNull());
    expect(container.querySelector('[data-breadcrumb]')!.textContent).toContain('Bakery');
  });

  it('puts a failed project creation in the tab notice in plain words and logs the original', async () => {
    setup();
    bridge.fail('create_project_dialog', 'Daemon returned HTTP 500 for /projects token=abc123');
    const { container } = render(<AppFrame />);
    await screen.findByText('No project open');
    emit('menu://new-project');
    await waitFor(() => expect(container.querySelector('[data-murn-notice="tab"]')).not.toBeNull());
    expect(container.querySelector('[data-murn-notice="tab"]')!.textContent).toBe(FALLBACK_SENTENCES.createProject);
    expect(bridge.callsOf('ui_note')).toEqual([
      { message: '[MURN Interface] createProject error shown in plain words; it was: Daemon returned HTTP 500 for /projects token=[removed]' },
    ]);
  });

  it('adds an opened project at the end and keeps the view', async () => {
    setup({ projects: [project('a')] });
    bridge.on('open_project_dialog', () => ({ project_id: 'n', name: 'New', status: 'opened', path: '/srv/n' }));
    const { container } = render(<AppFrame />);
    await screen.findByText('No project open');
    fireEvent.click(container.querySelector('[data-rail-item="Bridge"]')!);
    emit('menu://open-project');
    await waitFor(() => expect(container.querySelector('[data-folder="n"]')).not.toBeNull());
    expect(container.querySelector('[data-bridge]')).not.toBeNull();
  });

  it('answers the settings and decisions menu events', async () => {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['a'], activeId: 'a' }));
    setup({ projects: [project('a')] });
    const { container } = render(<AppFrame />);
    await waitFor(() => expect(container.querySelector('[data-folder="a"]')).not.toBeNull());
    emit('menu://toggle-decisions');
    await waitFor(() => expect(container.querySelector('[data-tab="decisions"]')).not.toBeNull());
    expect(localStorage.getItem(STORAGE_KEYS.decisionsPanelOpen)).toBe('true');
    fireEvent.click(container.querySelector('[data-preview-toggle]')!);
    expect(container.querySelector('[data-right-panel]')).toHaveAttribute('hidden');
    fireEvent.click(container.querySelector('[data-preview-toggle]')!);
    expect(container.querySelector('[data-tab="decisions"]')).toBeNull();
    expect(container.querySelector('[data-tab="preview"]')).not.toBeNull();
    emit('menu://api-keys');
    await waitFor(() => expect(container.querySelector('[data-settings-screen]')).not.toBeNull());
  });

  it("expands a collapsed project opened from the Bridge", async () => {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['a'], activeId: 'a' }));
    setup({ projects: [project('a')] });
    bridge.on('bridge_read', () => ({
      founder_name: '',
      projects: [{ id: 'a', name: 'a', threads: [], decisions: [{ id: 'd', title: 'Blue', status: 'active', created_at: '' }] }],
      ledger: [],
    }));
    const { container } = render(<AppFrame />);
    const row = await el(container, '[data-folder="a"] [aria-expanded]');
    // The opened project is unfolded as it becomes the active one; the founder's click comes after.
    await waitFor(() => expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.projectExpanded) ?? '{}')).toEqual({ a: true }));
    fireEvent.click(row);
    await waitFor(() => expect(row).toHaveAttribute('aria-expanded', 'false'));
    fireEvent.click(container.querySelector('[data-rail-item="Bridge"]')!);
    // The Bridge's own file and its answer come first; a loaded machine can take a while.
    const bridgeRow = await waitFor(
      () => {
        const found = container.querySelector('[data-bridge-project="a"]');
        if (!found) throw new Error('no project row on the Bridge');
        return found as HTMLElement;
      },
      { timeout: 10_000 },
    );
    fireEvent.click(bridgeRow);
    await waitFor(() => expect(container.querySelector('[data-folder="a"] [aria-expanded]')).toHaveAttribute('aria-expanded', 'true'));
    expect(container.querySelector('[data-folder-threads="a"]')).not.toBeNull();
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.projectExpanded)!)).toEqual({ a: true });
  });

  it('keeps the decisions panel as it was, unloaded again, across a visit to the Preview tab', async () => {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['a'], activeId: 'a' }));
    setup({ projects: [project('a')] });
    bridge.on('truth_list_decisions', () => ({ decisions: sampleDecisions, total: sampleDecisions.length }));
    const { container } = render(<AppFrame />);
    await el(container, '[data-folder="a"]');
    emit('menu://toggle-decisions');
    const search = (await screen.findByLabelText('Search decisions')) as HTMLInputElement;
    fireEvent.change(search, { target: { value: 'blue' } });
    fireEvent.click(container.querySelector('[data-filter="active"]')!);
    fireEvent.click(await screen.findByText('Use deep blue for every main button'));
    await screen.findByText('Exact values');

    fireEvent.click(container.querySelector('[data-tab="preview"]')!);
    expect(container.querySelector('[data-preview-pane]')).toBeVisible();
    fireEvent.click(container.querySelector('[data-tab="decisions"]')!);
    // The opened decision shows again at once, and back in the list the search and filter are kept.
    expect(screen.getByText('Exact values')).toBeVisible();
    fireEvent.click(container.querySelector('[data-decisions-back]')!);
    expect((screen.getByLabelText('Search decisions') as HTMLInputElement).value).toBe('blue');
    expect(container.querySelector('[data-filter="active"]')).toHaveAttribute('aria-pressed', 'true');
    expect(bridge.callsOf('truth_list_decisions')).toHaveLength(1);
  });
});

describe('AppFrame, keyboard', () => {
  it('opens the quick search with Ctrl+K and runs an action with Enter', async () => {
    setup();
    const { container } = render(<AppFrame />);
    await screen.findByText('No project open');
    await flush();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true, shiftKey: true });
    expect(container.querySelector('[data-search-panel]')).toBeNull();
    fireEvent.keyDown(window, { key: 'K', ctrlKey: true });
    const input = await screen.findByPlaceholderText('Search');
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: 'set' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(container.querySelector('[data-search-panel]')).toBeNull();
    expect(container.querySelector('[data-settings-screen]')).not.toBeNull();
  });

  it('closes the quick search on Escape', async () => {
    setup();
    const { container } = render(<AppFrame />);
    await screen.findByText('No project open');
    await flush();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    await screen.findByPlaceholderText('Search');
    await flush();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(container.querySelector('[data-search-panel]')).toBeNull();
  });

  it('closes the account menu with a second press on its badge', async () => {
    setup();
    const { container } = render(<AppFrame />);
    const badge = await el(container, '[data-account-badge]');
    fireEvent.click(badge);
    await el(container, '[data-account-menu]');
    await flush();
    // A real press: the pointer goes down on the badge, then the click follows.
    fireEvent.pointerDown(badge);
    fireEvent.click(badge);
    await flush();
    expect(container.querySelector('[data-account-menu]')).toBeNull();
    expect(badge.getAttribute('aria-expanded')).toBe('false');
    fireEvent.pointerDown(badge);
    fireEvent.click(badge);
    expect(container.querySelector('[data-account-menu]')).not.toBeNull();
  });

  it('opens the About dialog from the account menu and closes it on Escape', async () => {
    setup();
    const { container } = render(<AppFrame />);
    fireEvent.click(await el(container, '[data-account-badge]'));
    fireEvent.click(within(container.querySelector('[data-account-menu]') as HTMLElement).getByText('About MURN'));
    expect(container.querySelector('[data-about-version]')!.textContent).toBe('Version 0.1.0');
    await flush();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(container.querySelector('[data-about]')).toBeNull();
  });
});

describe('AppFrame, settings', () => {
  it('asks before removing the only key and then shows the setup with the name filled in', async () => {
    setup({ name: 'Ann', keys: ['openai'] });
    const { container } = render(<AppFrame />);
    await waitFor(() => expect(container.querySelector('[data-rail]')).not.toBeNull());
    emit('menu://your-name');
    const row = await el(container, '[data-key-row="openai"][data-key-stored="yes"]');
    fireEvent.click(within(row).getByText('Remove'));
    const question = await el(container, '[data-remove-question]');
    expect(question.textContent).toContain("This is your only key. Without a key I can't work, so removing it takes you back to the welcome screen.");
    fireEvent.click(within(question).getByText('Remove'));
    await waitFor(() => expect(container.querySelector('[data-set-up]')).not.toBeNull());
    expect(screen.getByLabelText('Your name')).toHaveValue('Ann');
  });

  it('keeps Save off for a name of spaces and shows a native refusal as it is', async () => {
    setup({ name: 'Ann', keys: ['openai'] });
    bridge.fail('founder_set', 'A name needs letters you can see, and can\'t hold < or >.');
    const { container } = render(<AppFrame />);
    await waitFor(() => expect(container.querySelector('[data-rail]')).not.toBeNull());
    emit('menu://your-name');
    const name = within(await el(container, '[data-settings-screen]')).getByPlaceholderText('Your name');
    fireEvent.change(name, { target: { value: '   ' } });
    expect(screen.getByText('Save').closest('button')).toBeDisabled();
    fireEvent.change(name, { target: { value: 'A<b>' } });
    fireEvent.click(screen.getByText('Save'));
    expect(await screen.findByRole('alert')).toHaveTextContent("A name needs letters you can see, and can't hold < or >.");
  });
});

describe('AppFrame, closing tabs', () => {
  it('makes the next project active after closing the first, and shows no project after the last', async () => {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['a', 'b'], activeId: 'a' }));
    setup({ projects: [project('a', 'Alpha'), project('b', 'Beta')] });
    const { container } = render(<AppFrame />);
    const close = async (id: string) => {
      const folder = await el(container, `[data-folder="${id}"]`);
      fireEvent.click(within(folder).getByLabelText('Project options'));
      fireEvent.click(within(folder).getByText('Remove from sidebar'));
    };
    await close('a');
    await waitFor(() => expect(container.querySelector('[data-breadcrumb]')!.textContent).toContain('Beta'));
    await close('b');
    expect(await screen.findByText('No project open')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.workspace)!)).toEqual({ openTabIds: [], activeId: '' });
  });

  it('restores the default sidebar width on a double-click of its handle and stores it', async () => {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['a'], activeId: 'a' }));
    localStorage.setItem(STORAGE_KEYS.panelWidths, JSON.stringify({ sidebar: 300, right: 500 }));
    setup({ projects: [project('a')] });
    const { container } = render(<AppFrame />);
    const handle = await el(container, '[data-resize-handle="sidebar"]');
    expect(handle).toHaveAttribute('aria-valuenow', '300');
    fireEvent.doubleClick(handle);
    expect(handle).toHaveAttribute('aria-valuenow', '240');
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.panelWidths)!)).toEqual({ sidebar: 240, right: 500 });
  });
});

describe('AppFrame, a project workspace', () => {
  const PLAN = {
    id: 'bp-2',
    title: 'Contact form',
    summary: "I'll add a contact form.",
    request: 'Add a form',
    steps: [{ order: 1, title: 'Add', files_to_create: [], files_to_modify: ['index.html'] }],
  };
  const RESULT = {
    files_written: ['index.html'],
    test_results: { status: 'not_run', passed: 0, failed: 0, output: '' },
    git_commit: 'c0ffee',
    receipt: null,
    error: null,
    repo_notice: null,
  };

  /** Project p1 open on its saved thread t-1 ("Cakes"), which holds an earlier build result. */
  async function openWorkspace() {
    localStorage.setItem(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: ['p1'], activeId: 'p1' }));
    setup({ projects: [project('p1', 'Bakery')] });
    bridge
      .on('session_list', () => [{ id: 't-1', title: 'Cakes', preview: 'hi', created_at: '', updated_at: '2026-01-02' }])
      .on('session_load', () => ({
        title: 'Cakes',
        provider: 'openai',
        model: 'gpt-5.5',
        messages: [
          { role: 'user', content: 'hi' },
          { role: 'assistant', content: 'hello' },
        ],
        blueprint: null,
        result: RESULT,
        cycles: [],
      }))
      .on('session_save', (a) => ({ session_id: a.sessionId, status: 'saved' }))
      .on('session_rename', (a) => ({ session_id: a.sessionId, status: 'renamed' }))
      .on('session_delete', (a) => ({ session_id: a.sessionId, status: 'deleted' }))
      .on('check_message_for_key', () => ({ verdict: 'clear' }))
      .on('plan_build_check', () => null)
      .on('plan_key_to_reveal', () => null)
      .on('verify_receipt', () => null);
    const view = render(<AppFrame />);
    await el(view.container, '[data-conversation="t-1"]');
    return view;
  }

  const type = async (container: HTMLElement, text: string) => {
    const box = within(container.querySelector('[data-murn-center-panel]') as HTMLElement).getByLabelText('Message');
    fireEvent.change(box, { target: { value: text } });
    await act(async () => void fireEvent.keyDown(box, { key: 'Enter' }));
    await flush();
  };

  it('asks for the thread title once, not again when the panel is toggled', async () => {
    const { container } = await openWorkspace();
    await flush();
    const before = bridge.callsOf('session_list').length;
    for (let i = 0; i < 4; i++) {
      fireEvent.click(screen.getByLabelText(i % 2 === 0 ? 'Show panel' : 'Hide panel'));
      await flush();
    }
    expect(container.querySelector('[data-right-panel]')!.hasAttribute('hidden')).toBe(true);
    expect(bridge.callsOf('session_list').length).toBe(before);
  });

  it('refuses to delete a thread whose build waits in the queue', async () => {
    const { container } = await openWorkspace();
    await act(async () => {
      void enqueue('p1', { id: 'running', threadId: 'elsewhere', kind: 'build', label: 'Other' }, () => new Promise(() => undefined));
      void enqueue('p1', { id: 'waiting', threadId: 't-1', kind: 'build', label: 'Cakes' }, () => Promise.resolve());
    });
    const row = await el(container, '[data-thread-row="t-1"]');
    fireEvent.click(within(row).getByLabelText('Thread options'));
    fireEvent.click(within(row).getByText('Delete'));
    expect(
      await screen.findByText("I'm still working in that thread, so I can't delete it yet. Try again when I've finished."),
    ).toBeTruthy();
    expect(bridge.callsOf('session_delete')).toEqual([]);
  });

  it('saves a new thread under the name it was given before its first message', async () => {
    const { container } = await openWorkspace();
    fireEvent.click(within(container.querySelector('[data-folder="p1"]') as HTMLElement).getByLabelText('New thread'));
    const label = await waitFor(() => {
      const found = [...container.querySelectorAll('[data-thread-name]')].find((n) => n.textContent === 'New thread');
      if (!found) throw new Error('no new thread row');
      return found as HTMLElement;
    });
    fireEvent.doubleClick(label);
    const input = screen.getByLabelText('Thread name');
    fireEvent.change(input, { target: { value: 'Opening hours' } });
    await act(async () => void fireEvent.keyDown(input, { key: 'Enter' }));
    bridge.on('chat_send', () => ({ content: 'Sure.', provider: 'openai' }));
    await type(container, 'Add our opening hours');
    await waitFor(() => expect(bridge.callsOf('session_save').length).toBeGreaterThan(0));
    const saves = bridge.callsOf('session_save').filter((s) => s.sessionId !== 't-1');
    expect(saves.length).toBeGreaterThan(0);
    expect(saves.every((s) => s.title === 'Opening hours')).toBe(true);
  });

  it('clears the earlier build card for a new plan, and asks for the icon again after a build with a result', async () => {
    let check: (v: unknown) => void = () => undefined;
    const { container } = await openWorkspace();
    fireEvent.click(screen.getByLabelText('Show panel'));
    await el(container, '[data-preview-pane]');
    expect(container.querySelector('[data-preview-pane]')!.textContent).toContain('What this build changed');
    const iconsAsked = bridge.callsOf('tab_icon_get').length;
    bridge.on('architect_plan', () => ({ blueprint: PLAN, error: null })).on('plan_build_check', () => new Promise((r) => (check = r)));
    await type(container, '/plan Add a form');
    await waitFor(() => expect(container.querySelector('[data-preview-pane]')!.textContent).toContain('Contact form'));
    expect(container.querySelector('[data-preview-pane]')!.textContent).not.toContain('What this build changed');
    await act(async () => check(null));
    await flush();
    bridge.on('executor_run', () => RESULT);
    fireEvent.click(await screen.findByRole('button', { name: 'Yes, build' }));
    await waitFor(() => expect(bridge.callsOf('executor_run')).toHaveLength(1));
    await waitFor(() => expect(bridge.callsOf('tab_icon_get').length).toBe(iconsAsked + 1));
  });
});

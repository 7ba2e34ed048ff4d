import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { DecisionsPanel, type Withdraw } from './DecisionsPanel';
import { isColour, visibleGroups } from './decisions';
import { enqueue, queueSnapshot, raiseDecisionsChanged, resetQueuesForTests } from '../conversation/jobQueue';
import { sampleDecisions } from './fixtures';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ truth_list_decisions: () => ({ decisions: sampleDecisions, total: sampleDecisions.length }) });
});
afterEach(() => {
  cleanup();
  resetQueuesForTests();
  bridge.uninstall();
});

const panel = (withdraw?: Withdraw) => render(<DecisionsPanel projectId="p1" onClose={() => undefined} withdraw={withdraw} />);

describe('the decision list', () => {
  it('groups newest first and hides past decisions until asked', async () => {
    panel();
    await screen.findByText('Use deep blue for every main button');
    expect(bridge.callsOf('truth_list_decisions')[0]).toEqual({ projectId: 'p1', status: null });
    const active = document.querySelector('[data-group="active"]')!;
    expect([...active.querySelectorAll('[data-decision]')].map((r) => r.getAttribute('data-decision'))).toEqual([
      'dec-brand-blue', 'dec-serif', 'dec-eur', 'dec-guest', 'dec-orphan',
    ]);
    expect(screen.queryByText('Green main buttons')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Past decisions (4)' }));
    expect(screen.getByText('Green main buttons')).toBeInTheDocument();
  });

  it('shows the shield only for a colour of an active decision', async () => {
    panel();
    await screen.findByText('Use deep blue for every main button');
    const row = (id: string) => document.querySelector(`[data-decision="${id}"]`)!;
    expect(within(row('dec-brand-blue') as HTMLElement).getByLabelText('Checked in every build')).toBeInTheDocument();
    expect(row('dec-serif').querySelector('.murn-decision-shield')).toBeNull();
    expect(row('dec-note-spacing').querySelector('.murn-decision-shield')).toBeNull();
    expect(row('dec-note-spacing').querySelector('.murn-swatch')!.getAttribute('title')).toBe('#e2e2de');
  });

  it('searches titles and tags in any case, never the decision text', () => {
    const ids = (q: string) => [...visibleGroups(sampleDecisions, 'all', q).values()].flat().map((d) => d.id);
    expect(ids('COLOUR')).toEqual(['dec-brand-blue']);
    expect(ids('  serif ')).toEqual(['dec-serif']);
    expect(ids('Headings in a serif typeface.')).toEqual([]);
  });

  it('says why a filter or a search shows nothing', async () => {
    bridge.on('truth_list_decisions', () => ({ decisions: sampleDecisions.filter((d) => d.status === 'active') }));
    panel();
    await screen.findByText('Use deep blue for every main button');
    await userEvent.click(screen.getByRole('button', { name: "MURN's notes" }));
    expect(screen.getByText('No notes from me yet.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'All' }));
    await userEvent.type(screen.getByLabelText('Search decisions'), 'zzz');
    expect(screen.getByText('No decisions match your search.')).toBeInTheDocument();
  });

  it('shows the failure view on a failed first load and keeps the list on a failed reload', async () => {
    bridge.fail('truth_list_decisions', 'Could not reach the daemon to list decisions: refused');
    const { unmount } = panel();
    expect(await screen.findByText("I couldn't load the decisions.")).toBeInTheDocument();
    unmount();
    bridge.on('truth_list_decisions', () => ({ decisions: sampleDecisions }));
    panel();
    await screen.findByText('Use deep blue for every main button');
    bridge.fail('truth_list_decisions', 'Could not reach the daemon to list decisions: refused');
    await act(async () => raiseDecisionsChanged('p1'));
    expect(await screen.findByText("Showing the last decisions that loaded. I couldn't refresh them.")).toBeInTheDocument();
    expect(screen.getByText('Use deep blue for every main button')).toBeInTheDocument();
  });
});

describe('reloads and decided colours', () => {
  it('shows the answer of the newest load when an older one comes back after it', async () => {
    const answers: Array<(v: unknown) => void> = [];
    bridge.on('truth_list_decisions', () => new Promise((r) => answers.push(r)));
    panel();
    await waitFor(() => expect(answers).toHaveLength(1));
    act(() => raiseDecisionsChanged('p1'));
    await waitFor(() => expect(answers).toHaveLength(2));
    const newer = sampleDecisions.filter((d) => d.id !== 'dec-serif');
    await act(async () => answers[1]({ decisions: newer }));
    await act(async () => answers[0]({ decisions: sampleDecisions }));
    expect(screen.getByText('Use deep blue for every main button')).toBeInTheDocument();
    expect(screen.queryByText('Headings in a serif typeface')).toBeNull();
  });

  it('draws a swatch only for a value that reads as a colour', async () => {
    const pixel = 'url("https://tracker.example/pixel.png")';
    bridge.on('truth_list_decisions', () => ({
      decisions: [
        {
          ...sampleDecisions[0],
          design_values: [
            { kind: 'colour', role: 'Main button', value: pixel },
            { kind: 'colour', role: 'Text', value: '#101010' },
          ],
        },
      ],
    }));
    panel();
    const row = (await screen.findByText('Use deep blue for every main button')).closest('[data-decision]')!;
    expect([...row.querySelectorAll('.murn-swatch')].map((e) => e.getAttribute('title'))).toEqual(['#101010']);
    await userEvent.click(row as HTMLElement);
    await screen.findByText(pixel);
    expect(document.querySelectorAll('.murn-decision-value .murn-swatch')).toHaveLength(1);
    const styles = [...document.querySelectorAll('[style]')].map((e) => e.getAttribute('style'));
    expect(styles.filter((st) => st!.includes('url('))).toEqual([]);
  });

  it.each([
    ['#0b70e5', true],
    ['#FFF', true],
    ['#0b70e5cc', true],
    ['rgb(11, 112, 229)', true],
    ['hsl(210deg 90% 47% / 0.5)', true],
    ['oklch(0.6 0.2 250)', true],
    ['navy', true],
    ['url(https://x.example/p.png)', false],
    ['var(--accent)', false],
    ['red; background-image: url(x)', false],
    ['linear-gradient(red, blue)', false],
    ['image-set("a.png" 1x)', false],
    ['rgb(1, 2, 3) url(x)', false],
    ['rgb(var(--r), 0, 0)', false],
    ['expression(alert(1))', false],
    ['inherit', false],
    ['#12345', false],
    ['', false],
  ])('reads %j as a colour: %s', (value, colour) => {
    expect(isColour(value)).toBe(colour);
  });
});

describe('the detail view', () => {
  it('shows a replaced decision without an undo button, and a note without the checks', async () => {
    panel();
    await userEvent.click(await screen.findByRole('button', { name: 'Past decisions (4)' }));
    await userEvent.click(screen.getByText('Green main buttons'));
    expect(document.querySelector('[data-status-badge]')!.textContent).toBe('Replaced');
    expect(screen.queryByRole('button', { name: 'Undo this decision' })).toBeNull();
    expect(screen.getByText("Main button: I don't check this colour, because this decision isn't active.")).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: '← Decisions' }));
    await userEvent.click(screen.getByText('Cards use 16 px inner spacing'));
    expect(screen.getByRole('button', { name: 'Remove this note' })).toBeInTheDocument();
    expect(screen.queryByText("How it's checked")).toBeNull();
  });

  it('names connected decisions and a missing one', async () => {
    panel();
    await userEvent.click(await screen.findByText('Footer links in two columns'));
    expect(screen.getByText('dec-gone (not found)')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: '← Decisions' }));
    await userEvent.click(screen.getByText('Use deep blue for every main button'));
    expect(screen.getByText('You said yes: "yes"', { exact: false })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Green main buttons' }));
    expect(document.querySelector('[data-decision-detail]')!.getAttribute('data-decision-detail')).toBe('dec-green-buttons');
    expect(screen.getByRole('button', { name: 'Use deep blue for every main button' })).toBeInTheDocument();
  });

  it('folds a rationale only when it is longer than 180 characters', async () => {
    for (const [length, toggles] of [[180, false], [181, true]] as const) {
      bridge.on('truth_list_decisions', () => ({ decisions: [{ ...sampleDecisions[2], rationale: 'x'.repeat(length) }] }));
      const { unmount } = panel();
      await userEvent.click(await screen.findByText('Prices shown in euros with VAT included'));
      expect(!!screen.queryByRole('button', { name: 'Show more' })).toBe(toggles);
      unmount();
    }
  });
});

describe('withdrawing', () => {
  it('archives through the command, says where the change was saved and reloads the list', async () => {
    let archived = false;
    bridge.on('truth_list_decisions', () => ({
      decisions: sampleDecisions.map((d) => (archived && d.id === 'dec-brand-blue' ? { ...d, status: 'archived' } : d)),
    }));
    bridge.on('truth_promote_decision', () => {
      archived = true;
      return { id: 'dec-brand-blue', status: 'archived', history: { saved: true, commit: 'abc123', code: null, reason: null } };
    });
    panel();
    await userEvent.click(await screen.findByText('Use deep blue for every main button'));
    await userEvent.click(screen.getByRole('button', { name: 'Undo this decision' }));
    expect(screen.getByRole('dialog', { name: 'Stop following this decision?' })).toBeInTheDocument();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    await userEvent.click(screen.getByRole('button', { name: 'Undo decision' }));
    await screen.findByText("This change is also saved in your project's history.");
    expect(bridge.callsOf('truth_promote_decision')).toEqual([{ projectId: 'p1', decisionId: 'dec-brand-blue', status: 'archived' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.querySelector('[data-status-badge]')!.textContent).toBe('Archived');
    expect(screen.queryByLabelText('Checked in every build')).toBeNull();
    expect(screen.getByText("Main button: I don't check this colour, because this decision isn't active.")).toBeInTheDocument();
  });

  it('waits its turn behind a running build of the project as an undo job', async () => {
    bridge.on('truth_promote_decision', () => ({ status: 'archived' }));
    let endBuild: () => void = () => undefined;
    void enqueue('p1', { id: 'build-1', threadId: 't1', kind: 'build', label: 'Build' }, () => new Promise<void>((r) => (endBuild = r)));
    panel();
    await userEvent.click(await screen.findByText('Use deep blue for every main button'));
    await userEvent.click(screen.getByRole('button', { name: 'Undo this decision' }));
    await userEvent.click(screen.getByRole('button', { name: 'Undo decision' }));
    const waiting = queueSnapshot('p1').waiting[0];
    expect(waiting).toMatchObject({ kind: 'undo', threadId: null, label: '' });
    expect(waiting.id).toMatch(/^undo-dec-brand-blue-[0-9a-z]+$/);
    expect(bridge.callsOf('truth_promote_decision')).toEqual([]);
    await act(async () => endBuild());
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(bridge.callsOf('truth_promote_decision')).toHaveLength(1);
    expect(document.querySelector('[data-history-line]')).toBeNull();
  });

  it('keeps the dialog open with its sentence when the withdrawal fails', async () => {
    bridge.fail('truth_promote_decision', 'Could not reach the daemon to update the decision: refused');
    panel();
    await userEvent.click(await screen.findByText('Cards use 16 px inner spacing'));
    await userEvent.click(screen.getByRole('button', { name: 'Remove this note' }));
    await userEvent.click(screen.getByRole('button', { name: 'Remove note' }));
    expect(await screen.findByText('That couldn’t be undone just now. Try again in a moment.')).toBeInTheDocument();
    expect(screen.getByRole('dialog', { name: "Remove MURN's note?" })).toBeInTheDocument();
  });

  it('ignores Escape while a withdrawal runs and closes on Escape otherwise, giving focus back', async () => {
    let finish: () => void = () => undefined;
    panel(() => new Promise((resolve) => (finish = () => resolve(null))));
    await userEvent.click(await screen.findByText('Use deep blue for every main button'));
    const undo = screen.getByRole('button', { name: 'Undo this decision' });
    undo.focus();
    await userEvent.keyboard('{Enter}');
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(undo);
    await userEvent.keyboard('{Enter}');
    await userEvent.click(screen.getByRole('button', { name: 'Undo decision' }));
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeDisabled();
    await userEvent.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await act(async () => finish());
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('reaches every control of the list with Tab', async () => {
    panel();
    await screen.findByText('Use deep blue for every main button');
    const seen: string[] = [];
    for (let i = 0; i < 20; i++) {
      await userEvent.tab();
      const el = document.activeElement as HTMLElement;
      seen.push(el.getAttribute('aria-label') ?? el.textContent ?? '');
    }
    for (const name of ['Close decisions', 'Search decisions', 'All', 'Active', "MURN's notes", 'Past decisions', 'Past decisions (4)', 'Use deep blue for every main button']) {
      expect(seen.some((s) => s.includes(name))).toBe(true);
    }
  });
});


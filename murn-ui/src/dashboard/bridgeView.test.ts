import { describe, expect, it } from 'vitest';
import {
  bridgeView,
  columnsFor,
  displayCurrency,
  formatMoney,
  moneyTotals,
  offeredCurrencies,
  waitedWords,
  type BridgeData,
  type BridgeProject,
  type Rates,
} from './bridgeView';

// A fixed local clock: Wednesday 16 December 2026, 19:00.
const NOW = new Date(2026, 11, 16, 19, 0, 0);
const at = (day: number, h: number, m = 0) => new Date(2026, 11, day, h, m).toISOString();
const rates: Rates = { date: '2026-12-15', base: 'EUR', rates: { USD: 1.08, GBP: 0.85, CHF: 0.94, eur: 1 } };
const names = new Map([['p1', 'Bakery site']]);

describe('money', () => {
  it('adds today, the rolling week and the calendar month, and skips lines it cannot count', () => {
    const t = moneyTotals(
      [
        { time: at(16, 9), model: 'm', project_id: 'p1', cost_usd: 1 },
        { time: at(11, 9), model: 'm', project_id: null, cost_usd: 2 },
        { time: at(2, 9), model: 'm', project_id: 'gone', cost_usd: 4 },
        { time: new Date(2026, 10, 30).toISOString(), model: 'm', project_id: 'p1', cost_usd: 8 },
        { time: at(17, 9), model: 'm', project_id: 'p1', cost_usd: 100 },
        { time: at(16, 8), model: 'm', project_id: 'p1', cost_usd: null },
        { time: at(16, 8), model: 'm', project_id: 'p1', cost_usd: -3 },
        { time: 'yesterday', model: 'm', project_id: 'p1', cost_usd: 50 },
      ],
      names,
      NOW,
    );
    expect([t.today, t.week, t.month, t.answers, t.unpriced]).toEqual([1, 3, 7, 7, 1]);
    expect(t.byProject).toEqual([
      { label: 'A project not in your sidebar', dollars: 4 },
      { label: 'Chat outside a project', dollars: 2 },
      { label: 'Bakery site', dollars: 1 },
    ]);
  });

  it('counts the same ledger again for a later clock', () => {
    const ledger = [{ time: at(16, 9), model: 'm', project_id: 'p1', cost_usd: 1 }, { time: at(17, 9), model: 'm', project_id: 'p1', cost_usd: 2 }];
    expect(moneyTotals(ledger, names, NOW)).toMatchObject({ today: 1, month: 1, answers: 2 });
    expect(moneyTotals(ledger, names, new Date(2026, 11, 17, 10))).toMatchObject({ today: 2, month: 3, answers: 2 });
    const lastNight = [{ time: at(31, 23), model: 'm', project_id: 'p1', cost_usd: 4 }];
    expect(moneyTotals(lastNight, names, new Date(2027, 0, 1, 0, 30))).toMatchObject({ today: 0, month: 0, week: 4 });
  });

  it('counts nothing from a ledger whose times do not parse', () => {
    expect(moneyTotals([{ time: 'soon', cost_usd: 1 }], names, NOW)).toMatchObject({ counted: false, today: 0, answers: 0, since: null });
  });

  it('converts through euros and falls back to dollars without a usable rate', () => {
    expect(formatMoney(10.8, 'GBP', rates)).toBe('£8.50');
    expect(formatMoney(10.8, 'EUR', rates)).toBe('€10.00');
    expect(formatMoney(0.004, 'USD', rates)).toBe('< $0.01');
    expect(offeredCurrencies(rates)).toEqual(['USD', 'EUR', 'CHF', 'GBP']);
    expect(offeredCurrencies({ ...rates, base: 'USD' })).toEqual(['USD']);
    expect(displayCurrency('JPY', rates)).toBe('USD');
    expect(displayCurrency('GBP', rates)).toBe('GBP');
    expect(displayCurrency('GBP', null)).toBe('USD');
  });
});

describe('words and layout', () => {
  it.each([
    [20_000, 'less than a minute'],
    [30_000, '1 minute'],
    [59 * 60_000 + 40_000, '1 hour'],
    [23.5 * 3_600_000, '1 day'],
    [3 * 86_400_000, '3 days'],
  ])('waitedWords(%i) is %s', (ms, words) => expect(waitedWords(ms)).toBe(words));

  it.each([[979, 2], [980, 3], [619, 1], [620, 2]])('a grid %i px wide has %i columns', (w, n) => expect(columnsFor(w)).toBe(n));
});

const thread = (id: string, over: Partial<BridgeProject['threads'] extends (infer T)[] | undefined ? T : never> = {}) => ({
  id,
  title: `Thread ${id}`,
  messages: [{ role: 'user', content: 'Make the menu page', sent_at: at(16, 10) }],
  cycles: [],
  ...over,
});

describe('bridgeView', () => {
  it('is calm with no messages and no decisions, and greets by the hour', () => {
    const v = bridgeView({ founder_name: '  Ada  ', projects: [{ id: 'p1', name: 'Bakery site', threads: [thread('t', { messages: [] })] }] }, {}, NOW);
    expect(v).toMatchObject({ greeting: 'Good evening, Ada', summary: null });
    expect(v.cards.map((c) => c.kind)).toEqual(['money']);
    expect(bridgeView({ founder_name: '' }, {}, new Date(2026, 11, 16, 9)).greeting).toBe('Good morning');
  });

  const planOffer = "Here's the plan: a menu page. View details in the Preview panel →";
  const data: BridgeData = {
    founder_name: 'Ada',
    projects: [
      {
        id: 'p1',
        name: 'Bakery site',
        threads: [
          thread('waiting', {
            messages: [
              { role: 'user', content: 'Menu', sent_at: at(16, 10) },
              { role: 'assistant', content: planOffer, sent_at: at(16, 10, 1) },
            ],
            cycles: [{ has_plan: true, plan_changes_files: true, built: false, timestamp: at(16, 10, 1) }],
          }),
          thread('busy', {
            messages: [{ role: 'assistant', content: planOffer, sent_at: at(16, 11) }],
            cycles: [{ has_plan: true, plan_changes_files: true, built: false }],
          }),
          thread('done', {
            messages: [
              { role: 'assistant', content: planOffer, sent_at: at(15, 9) },
              { role: 'user', content: 'yes', sent_at: at(15, 9, 30) },
              { role: 'assistant', content: planOffer, sent_at: at(15, 12) },
              { role: 'user', content: 'yes', sent_at: at(15, 11) },
            ],
            cycles: [
              { completed_at: at(14, 9), built: true, findings: [{ finding: 'colour_near_miss' }] },
              { completed_at: at(16, 12), built: true },
              { completed_at: at(16, 13), built: false, error: 'I found what looks like a key in a.js, so I stopped the build.' },
            ],
          }),
        ],
        decisions: Array.from({ length: 7 }, (_, i) => ({ id: `n${i}`, title: `Note ${i}`, status: 'noted', created_at: at(i + 1, 9) })),
      },
    ],
    ledger: [],
  };

  it('puts waiting plans under Needs you unless the thread is working', () => {
    const v = bridgeView(data, { p1: ['busy'] }, NOW);
    expect(v.summary).toBe('1 project. 1 thing needs you. 1 build since yesterday.');
    const needs = v.cards.find((c) => c.kind === 'needs-you');
    expect(needs).toMatchObject({ rows: [{ threadId: 'waiting', what: 'plan' }] });
    const work = v.cards.find((c) => c.kind === 'work');
    expect(work).toMatchObject({ working: [{ threadId: 'busy' }], finished: [{ threadId: 'done', at: at(16, 12) }] });
  });

  it('orders the cards and counts notes, stops and waits', () => {
    const v = bridgeView(data, { p1: ['busy'] }, NOW);
    expect(v.cards.map((c) => c.kind)).toEqual(['needs-you', 'since-yesterday', 'money', 'choices', 'work', 'waiting-on-you', 'projects', 'checks', 'caught']);
    expect(v.cards.find((c) => c.kind === 'choices')).toMatchObject({ total: 7, rows: { length: 6 } });
    expect(v.cards.find((c) => c.kind === 'since-yesterday')).toMatchObject({
      lines: ['1 build finished.', 'I stopped 1 build because the code held what looks like a secret key.'],
    });
    // The reply written before its question is left out.
    expect(v.cards.find((c) => c.kind === 'waiting-on-you')).toMatchObject({ answers: 1, total: 30 * 60_000 });
    expect(v.cards.find((c) => c.kind === 'projects')).toMatchObject({ rows: [{ workingNow: 1, lastBuild: at(16, 13), stopped: true }] });
    expect(v.cards.find((c) => c.kind === 'checks')).toMatchObject({
      records: { velmor: 'Stopped 1 build.', doln: 'Noticed a near colour in 1 build.', zub: null },
    });
  });
});

describe('choices', () => {
  const withNotes = (decisions: BridgeProject['decisions']): BridgeData => ({
    founder_name: '',
    projects: [{ id: 'p1', name: 'Bakery', threads: [], decisions }],
    ledger: [],
  });
  const order = (data: BridgeData) => {
    const card = bridgeView(data, {}, NOW).cards.find((c) => c.kind === 'choices');
    return card?.kind === 'choices' ? card.rows.map((r) => r.id) : [];
  };

  it.each([
    // 10:00 at +02:00 is 08:00 UTC, earlier than 09:00Z though it reads later as text.
    ['offsets', [['late', '2026-12-15T09:00:00Z'], ['early', '2026-12-15T10:00:00+02:00']], ['late', 'early']],
    ['fractions', [['a', '2026-12-15T09:00:00Z'], ['b', '2026-12-15T09:00:00.5Z']], ['b', 'a']],
    ['unreadable last', [['x', 'someday'], ['y', '2026-12-01T09:00:00Z']], ['y', 'x']],
  ])('puts the newest instant first (%s)', (_, notes, want) => {
    const data = withNotes(notes.map(([id, created_at]) => ({ id, title: id, status: 'noted', created_at })));
    expect(order(data)).toEqual(want);
  });
});

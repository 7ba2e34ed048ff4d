// The dashboard's figures and cards, worked out from bridge_read's answer and
// the clock alone, so the same data and time always give the same screen.

import { modelDisplayNames } from '../native/models';
import { shortDate } from '../decisions/decisions';

export { shortDate };
import { findOpenOffer, isPlanOfferLine, NO_FILES_PARAGRAPH, OFFER_REPLY_LINE } from '../conversation/replies';

export interface BridgeMessage { role: string; content: string; sent_at?: string | null }
export interface BridgeCycle {
  has_plan?: boolean; plan_changes_files?: boolean; timestamp?: string | null; completed_at?: string | null;
  built?: boolean; error?: string | null; findings?: Array<{ finding?: string }>;
}
export interface BridgeThread { id: string; title?: string | null; messages?: BridgeMessage[]; cycles?: BridgeCycle[] }
export interface BridgeDecision { id: string; title: string; status: string; created_at: string }
export interface BridgeProject { id: string; name: string; threads?: BridgeThread[]; decisions?: BridgeDecision[] }
export interface LedgerLine { time?: string; model?: string; project_id?: string | null; cost_usd?: number | null }
export interface Rates { date: string; base: string; rates: Record<string, number> }
export interface BridgeData { founder_name?: string; projects?: BridgeProject[]; ledger?: LedgerLine[]; rates?: Rates | null }

export const DAY = 86_400_000;
export const WEEK = 604_800_000;

const parse = (t: string | null | undefined): number => (typeof t === 'string' ? Date.parse(t) : NaN);

// ---- words ----

export const countWords = (n: number, singular: string, plural: string) => `${n} ${n === 1 ? singular : plural}`;

// Halves round upwards, as Math.round does for positive numbers.
export function waitedWords(ms: number): string {
  const minutes = Math.round(ms / 60_000);
  if (minutes < 1) return 'less than a minute';
  if (minutes < 60) return countWords(minutes, 'minute', 'minutes');
  const hours = Math.round(ms / 3_600_000);
  if (hours < 24) return countWords(hours, 'hour', 'hours');
  return countWords(Math.round(ms / DAY), 'day', 'days');
}

const two = (n: number) => String(n).padStart(2, '0');
export function dayAndTime(time: string, now: Date): string {
  const t = parse(time);
  if (Number.isNaN(t)) return time;
  const d = new Date(t);
  return `${shortDate(time, now)}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// ---- money ----

export interface MoneyTotals {
  counted: boolean; today: number; week: number; month: number; since: string | null;
  answers: number; unpriced: number;
  byProject: Array<{ label: string; dollars: number }>; byModel: Array<{ label: string; dollars: number }>;
}

const collator = new Intl.Collator();
const top3 = (m: Map<string, number>) =>
  [...m].map(([label, dollars]) => ({ label, dollars }))
    .sort((a, b) => b.dollars - a.dollars || collator.compare(a.label, b.label)).slice(0, 3);

// A ledger line reduced to what the totals need, worked out once per answer: reading 100,000
// times is the costly part, and the view runs again at every render.
interface CountedLine { t: number; time: string; cost: number | null | undefined; project: string | null | undefined; model: string }
const prepared = new WeakMap<readonly LedgerLine[], CountedLine[]>();
function countedLines(ledger: readonly LedgerLine[]): CountedLine[] {
  let out = prepared.get(ledger);
  if (!out) {
    out = [];
    for (const line of ledger) {
      const t = parse(line.time);
      if (!Number.isNaN(t)) out.push({ t, time: line.time!, cost: line.cost_usd, project: line.project_id, model: line.model ?? '' });
    }
    prepared.set(ledger, out);
  }
  return out;
}

export function moneyTotals(ledger: readonly LedgerLine[], names: ReadonlyMap<string, string>, now: Date): MoneyTotals {
  const nowMs = now.getTime();
  const totals: MoneyTotals = { counted: false, today: 0, week: 0, month: 0, since: null, answers: 0, unpriced: 0, byProject: [], byModel: [] };
  const byProject = new Map<string, number>();
  const byModel = new Map<string, number>();
  // A time no later than now is in now's local day or month exactly when it is not before that
  // day's or month's first moment.
  const dayStart = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const monthStart = new Date(now.getFullYear(), now.getMonth(), 1).getTime();
  let earliest = Infinity;
  for (const line of countedLines(ledger)) {
    const t = line.t;
    totals.answers++;
    if (t < earliest) {
      earliest = t;
      totals.since = line.time;
    }
    const cost = line.cost;
    if (cost === undefined || cost === null) {
      totals.unpriced++;
      continue;
    }
    if (typeof cost !== 'number' || !Number.isFinite(cost) || cost < 0 || t > nowMs) continue;
    if (t >= dayStart) totals.today += cost;
    if (nowMs - t < WEEK) totals.week += cost;
    if (t >= monthStart) {
      totals.month += cost;
      const pid = line.project;
      const project = pid === undefined || pid === null ? 'Chat outside a project' : names.get(pid) ?? 'A project not in your sidebar';
      byProject.set(project, (byProject.get(project) ?? 0) + cost);
      const label = modelDisplayNames[line.model] ?? line.model;
      byModel.set(label, (byModel.get(label) ?? 0) + cost);
    }
  }
  totals.counted = totals.answers > 0;
  totals.byProject = top3(byProject);
  totals.byModel = top3(byModel);
  return totals;
}

const usable = (rates: Rates | null | undefined): rates is Rates =>
  !!rates && rates.base === 'EUR' && typeof rates.rates?.USD === 'number' && rates.rates.USD > 0;

export function toDisplayCurrency(dollars: number, currency: string, rates: Rates | null | undefined): number | null {
  if (currency === 'USD') return dollars;
  if (!usable(rates)) return null;
  const euros = dollars / rates.rates.USD;
  if (currency === 'EUR') return euros;
  const r = rates.rates[currency];
  return typeof r === 'number' && r > 0 ? euros * r : null;
}

export function offeredCurrencies(rates: Rates | null | undefined): string[] {
  if (!usable(rates)) return ['USD'];
  const others = Object.keys(rates.rates).filter((k) => /^[A-Z]{3}$/.test(k) && k !== 'USD' && k !== 'EUR').sort();
  return ['USD', 'EUR', ...others];
}

export const displayCurrency = (chosen: string | null, rates: Rates | null | undefined): string =>
  chosen && offeredCurrencies(rates).includes(chosen) && toDisplayCurrency(0, chosen, rates) !== null ? chosen : 'USD';

function formatAmount(amount: number, currency: string): string {
  try {
    return new Intl.NumberFormat('en-US', { style: 'currency', currency, minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(amount);
  } catch {
    return `${amount.toFixed(2)} ${currency}`;
  }
}

export function formatMoney(dollars: number, currency: string, rates: Rates | null | undefined): string {
  const amount = toDisplayCurrency(dollars, currency, rates) ?? dollars;
  if (amount > 0 && amount < 0.01) return `< ${formatAmount(0.01, currency)}`;
  return formatAmount(amount, currency);
}

/** "14 Dec" for a rates day written 2026-12-14, read at local noon so no time zone moves it. */
export function ratesDay(date: string, now: Date): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return date;
  const noon = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  return shortDate(noon.toISOString(), now);
}

// ---- engines ----

export type EngineId = 'velmor' | 'doln' | 'zub';
export const ENGINES: ReadonlyArray<{ id: EngineId; name: string; area: string; question: string; notYet: string }> = [
  { id: 'velmor', name: 'VELMOR', area: 'Security', question: 'Is the code safe to ship?',
    notYet: 'Passwords in settings files, older OpenAI keys and Stripe test keys, files a build did not touch, and anything that is not a secret key, such as unsafe code or logins.' },
  { id: 'doln', name: 'DOLN', area: 'Design', question: 'Does it match what you decided?',
    notYet: 'Colours not written as hex codes, typefaces, layout and spacing, and files a build did not write. It notes a colour; it never stops a build.' },
  { id: 'zub', name: 'ZUB', area: 'AI Watch', question: 'Did the AI do what it said it did?',
    notYet: 'Only left-out code marked by a note is checked. Not yet: code left out with no note, emptied or deleted functions, or notes worded another way.' },
];

export interface EngineEvent {
  at: string; projectId: string; projectName: string; threadId: string; engine: EngineId; stopped: boolean; sentence: string;
}

export function engineEvents(project: BridgeProject): EngineEvent[] {
  const out: EngineEvent[] = [];
  for (const thread of project.threads ?? []) {
    for (const c of thread.cycles ?? []) {
      if (!c.completed_at) continue;
      const base = { at: c.completed_at, projectId: project.id, projectName: project.name, threadId: thread.id };
      const error = c.error ?? '';
      if (error.startsWith('I found what looks like ') && error.includes(' so I stopped the build.')) {
        out.push({ ...base, engine: 'velmor', stopped: true, sentence: 'I stopped a build because the code held what looks like a secret key.' });
      } else if (
        error.startsWith('I stopped the build. In ') &&
        (error.includes('the AI left out part of the code') || error.includes('the AI wrote a note where code should be'))
      ) {
        out.push({ ...base, engine: 'zub', stopped: true, sentence: 'I stopped a build because the AI left out part of the code.' });
      } else if (c.built === true && !c.error) {
        const n = (c.findings ?? []).filter((f) => f.finding === 'colour_near_miss').length;
        if (n > 0) {
          out.push({ ...base, engine: 'doln', stopped: false, sentence: `I noticed ${countWords(n, 'colour', 'colours')} close to one you decided, but not the same.` });
        }
      }
    }
  }
  return out;
}

// ---- the view ----

export interface Row { projectId: string; projectName: string; threadId: string; title: string }
export interface NeedsRow extends Row { what: 'plan' | 'decision'; since: string | null }
export interface FinishedRow extends Row { at: string }
export interface ProjectRow { id: string; name: string; workingNow: number; lastBuild: string | null; stopped: boolean }
export interface NoteRow { projectId: string; id: string; title: string; created_at: string }

export type Card =
  | { kind: 'needs-you'; rows: NeedsRow[] }
  | { kind: 'since-yesterday'; lines: string[] }
  | { kind: 'money'; totals: MoneyTotals }
  | { kind: 'choices'; rows: NoteRow[]; total: number }
  | { kind: 'work'; working: Row[]; waiting: NeedsRow[]; finished: FinishedRow[] }
  | { kind: 'waiting-on-you'; total: number; answers: number }
  | { kind: 'projects'; rows: ProjectRow[] }
  | { kind: 'checks'; records: Record<EngineId, string | null> }
  | { kind: 'caught'; events: EngineEvent[] };

export interface BridgeViewModel { greeting: string; summary: string | null; cards: Card[] }

export function threadTitle(t: BridgeThread): string {
  const own = (t.title ?? '').trim();
  if (own) return own;
  const first = (t.messages ?? []).find((m) => m.role === 'user' && m.content.trim() !== '');
  if (!first) return 'New thread';
  const line = first.content.trim().split('\n')[0];
  return line.length > 60 ? `${line.slice(0, 59)}…` : line;
}

const isFinished = (c: BridgeCycle) => !!c.completed_at && (c.built === true || !!c.error);
const isPlanOffer = (text: string) => {
  if (!isPlanOfferLine(text)) return false;
  const paragraphs = text.split(/\n\s*\n/);
  return paragraphs[paragraphs.length - 1] !== NO_FILES_PARAGRAPH;
};
// Times that do not parse sort after every time that does.
const byTime = (desc: boolean) => (a: string | null, b: string | null) => {
  const x = parse(a), y = parse(b);
  if (Number.isNaN(x) || Number.isNaN(y)) return Number(Number.isNaN(x)) - Number(Number.isNaN(y));
  return desc ? y - x : x - y;
};

export function greetingFor(name: string | undefined, now: Date): string {
  const h = now.getHours();
  const hello = h < 12 ? 'Good morning' : h < 18 ? 'Good afternoon' : 'Good evening';
  const n = (name ?? '').trim();
  return n ? `${hello}, ${n}` : hello;
}

export function bridgeView(data: BridgeData, working: Readonly<Record<string, readonly string[]>>, now: Date): BridgeViewModel {
  const nowMs = now.getTime();
  const projects = data.projects ?? [];
  const greeting = greetingFor(data.founder_name, now);
  const names = new Map(projects.map((p) => [p.id, p.name]));
  const money: Card = { kind: 'money', totals: moneyTotals(data.ledger ?? [], names, now) };
  const anything = projects.some((p) => (p.threads ?? []).some((t) => (t.messages ?? []).length > 0) || (p.decisions ?? []).length > 0);
  if (!anything) return { greeting, summary: null, cards: [money] };

  const isWorking = (p: BridgeProject, t: BridgeThread) => (working[p.id] ?? []).includes(t.id);
  const row = (p: BridgeProject, t: BridgeThread): Row => ({ projectId: p.id, projectName: p.name, threadId: t.id, title: threadTitle(t) });
  const within = (time: string | null | undefined, span: number) => {
    const t = parse(time);
    return !Number.isNaN(t) && t <= nowMs && nowMs - t <= span;
  };

  const needs: NeedsRow[] = [];
  const workingRows: Row[] = [];
  const finishedRows: FinishedRow[] = [];
  const finished: Array<{ cycle: BridgeCycle; project: BridgeProject }> = [];
  let waitedTotal = 0;
  let waitedAnswers = 0;
  for (const p of projects) {
    for (const t of p.threads ?? []) {
      const messages = t.messages ?? [];
      const cycles = t.cycles ?? [];
      for (const c of cycles) if (isFinished(c)) finished.push({ cycle: c, project: p });
      if (isWorking(p, t)) {
        workingRows.push(row(p, t));
      } else {
        const last = messages[messages.length - 1];
        const cycle = cycles[cycles.length - 1];
        if (
          last?.role === 'assistant' && isPlanOffer(last.content) && cycle &&
          cycle.has_plan === true && cycle.plan_changes_files === true && cycle.built !== true && !cycle.error && !cycle.completed_at
        ) {
          needs.push({ ...row(p, t), what: 'plan', since: cycle.timestamp ?? last.sent_at ?? null });
        } else {
          const offer = findOpenOffer(messages.map((m) => ({ role: m.role as 'user' | 'assistant', content: m.content })));
          if (offer) needs.push({ ...row(p, t), what: 'decision', since: messages[offer.index].sent_at ?? null });
        }
        let latest: BridgeCycle | null = null;
        for (const c of cycles) {
          if (c.built === true && !c.error && within(c.completed_at, WEEK) && (!latest || parse(c.completed_at) > parse(latest.completed_at))) latest = c;
        }
        if (latest) finishedRows.push({ ...row(p, t), at: latest.completed_at! });
      }
      messages.forEach((m, i) => {
        if (m.role !== 'assistant' || !within(m.sent_at, WEEK)) return;
        if (!isPlanOffer(m.content) && !m.content.trimEnd().endsWith(OFFER_REPLY_LINE)) return;
        const reply = messages.slice(i + 1).find((r) => r.role === 'user');
        const asked = parse(m.sent_at), answered = parse(reply?.sent_at);
        if (reply && !Number.isNaN(answered) && answered >= asked) {
          waitedTotal += answered - asked;
          waitedAnswers++;
        }
      });
    }
  }
  needs.sort((a, b) => byTime(false)(a.since, b.since));
  finishedRows.sort((a, b) => byTime(true)(a.at, b.at));

  const events = projects.flatMap(engineEvents).sort((a, b) => byTime(true)(a.at, b.at));
  const recent = events.filter((e) => within(e.at, DAY));
  const built = finished.filter(({ cycle }) => within(cycle.completed_at, DAY) && cycle.built === true && !cycle.error).length;
  const builds = (n: number) => countWords(n, 'build', 'builds');
  const lines: string[] = [];
  const velmor = recent.filter((e) => e.engine === 'velmor').length;
  const zub = recent.filter((e) => e.engine === 'zub').length;
  const doln = recent.filter((e) => e.engine === 'doln').length;
  if (built > 0) lines.push(`${builds(built)} finished.`);
  if (velmor > 0) lines.push(`I stopped ${builds(velmor)} because the code held what looks like a secret key.`);
  if (zub > 0) lines.push(`I stopped ${builds(zub)} because the AI left out part of the code.`);
  if (doln > 0) lines.push(`In ${builds(doln)} I noticed a colour close to one you decided, but not the same.`);

  const notes: NoteRow[] = projects
    .flatMap((p) => (p.decisions ?? []).filter((d) => d.status === 'noted').map((d) => ({ projectId: p.id, id: d.id, title: d.title, created_at: d.created_at })))
    .sort((a, b) => byTime(true)(a.created_at, b.created_at));

  const projectRows: ProjectRow[] = projects.map((p) => {
    let last: BridgeCycle | null = null;
    for (const { cycle, project } of finished) {
      if (project !== p) continue;
      const t = parse(cycle.completed_at);
      if (!last || (!Number.isNaN(t) && (Number.isNaN(parse(last.completed_at)) || t > parse(last.completed_at)))) last = cycle;
    }
    return {
      id: p.id, name: p.name, workingNow: (working[p.id] ?? []).length,
      lastBuild: last?.completed_at ?? null, stopped: !!last && (last.built !== true || !!last.error),
    };
  });

  const records = Object.fromEntries(
    ENGINES.map((e) => {
      const n = events.filter((ev) => ev.engine === e.id).length;
      return [e.id, n === 0 ? null : e.id === 'doln' ? `Noticed a near colour in ${builds(n)}.` : `Stopped ${builds(n)}.`];
    }),
  ) as Record<EngineId, string | null>;

  const cards: Card[] = [];
  if (needs.length) cards.push({ kind: 'needs-you', rows: needs });
  if (lines.length) cards.push({ kind: 'since-yesterday', lines });
  cards.push(money);
  if (notes.length) cards.push({ kind: 'choices', rows: notes.slice(0, 6), total: notes.length });
  if (workingRows.length + needs.length + finishedRows.length > 0) {
    cards.push({ kind: 'work', working: workingRows, waiting: needs, finished: finishedRows.slice(0, 8) });
  }
  if (waitedAnswers > 0) cards.push({ kind: 'waiting-on-you', total: waitedTotal, answers: waitedAnswers });
  cards.push({ kind: 'projects', rows: projectRows });
  if (finished.length) cards.push({ kind: 'checks', records });
  if (events.length) cards.push({ kind: 'caught', events: events.slice(0, 12) });

  const parts = [`${countWords(projects.length, 'project', 'projects')}.`];
  if (needs.length) parts.push(`${needs.length} ${needs.length === 1 ? 'thing needs' : 'things need'} you.`);
  if (built > 0) parts.push(`${builds(built)} since yesterday.`);
  return { greeting, summary: parts.join(' '), cards };
}

/** 3 columns from 980 px, 2 from 620, else 1. */
export const columnsFor = (width: number): number => (width >= 980 ? 3 : width >= 620 ? 2 : 1);

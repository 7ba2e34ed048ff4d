// What the decisions panel shows, worked out from the listed decisions.

export interface DesignValue {
  kind: string;
  role: string;
  value: string;
}

export interface DecisionSummary {
  id: string;
  title: string;
  decision: string;
  status: string;
  created_at: string;
  rationale: string;
  consequences: string[];
  tags: string[];
  design_values: DesignValue[];
  author: string;
  supersedes: string[];
  schema_version: string;
  confirmation?: { reply: string; replied_at: string } | null;
}

export type GroupKey = 'active' | 'noted' | 'replaced';
export type FilterKey = 'all' | GroupKey;

export const GROUPS: ReadonlyArray<{ key: GroupKey; heading: string; label: string; empty: string }> = [
  { key: 'active', heading: 'Active', label: 'Active', empty: 'No active decisions.' },
  { key: 'noted', heading: "MURN's notes", label: "MURN's notes", empty: 'No notes from me yet.' },
  { key: 'replaced', heading: 'Past decisions', label: 'Past decisions', empty: 'No past decisions yet.' },
];

export const groupOf = (status: string): GroupKey =>
  status === 'active' ? 'active' : status === 'noted' ? 'noted' : 'replaced';

const STATUS_LABELS: Record<string, string> = {
  proposed: 'Not confirmed',
  active: 'Active',
  noted: "MURN's note",
  superseded: 'Replaced',
  archived: 'Archived',
};
export const statusLabel = (status: string): string => STATUS_LABELS[status] ?? status;

export const checkedInEveryBuild = (v: DesignValue, status: string): boolean => v.kind === 'colour' && status === 'active';

export function checkedLine(v: DesignValue, status: string): string {
  if (checkedInEveryBuild(v, status)) return 'I check this colour in every build.';
  if (v.kind === 'colour') return "I don't check this colour, because this decision isn't active.";
  return 'Nothing checks this yet.';
}

// A decided colour comes from an AI's plan notes, so only a plain colour value
// may reach a style: a hex value, a colour function of numbers, or a colour's
// name. Anything that could load or refer to something else is refused.
const HEX_COLOUR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const COLOUR_FUNCTION = /^(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch)\((?:[-+0-9.e%\s,/]|deg|grad|rad|turn|none)*\)$/i;
const COLOUR_NAME = /^[a-z]{3,30}$/i;
const NOT_A_COLOUR = /url\(|var\(|env\(|attr\(|image|gradient|[;{}<>\\"'@!]|\/\*|^(?:inherit|initial|unset|revert|revert-layer|none)$/i;

/** True only for a value that reads as one CSS colour and nothing else. */
export function isColour(value: string): boolean {
  const v = value.trim();
  if (v === '' || v.length > 100 || NOT_A_COLOUR.test(v)) return false;
  if (!HEX_COLOUR.test(v) && !COLOUR_FUNCTION.test(v) && !COLOUR_NAME.test(v)) return false;
  const supports = typeof CSS !== 'undefined' && typeof CSS.supports === 'function' ? CSS.supports.bind(CSS) : null;
  return supports ? supports('color', v) : true;
}

const MONTHS_SHORT = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const MONTHS_LONG = [
  'January', 'February', 'March', 'April', 'May', 'June',
  'July', 'August', 'September', 'October', 'November', 'December',
];

/** "5 Mar" in the current year, "5 Mar 2025" otherwise; a text that is not a time unchanged. */
export function shortDate(time: string, now: Date): string {
  const t = Date.parse(time);
  if (Number.isNaN(t)) return time;
  const d = new Date(t);
  const day = `${d.getDate()} ${MONTHS_SHORT[d.getMonth()]}`;
  return d.getFullYear() === now.getFullYear() ? day : `${day} ${d.getFullYear()}`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function confirmationLine(c: { reply: string; replied_at: string }): string {
  let line = `You said yes: "${c.reply}"`;
  const t = Date.parse(c.replied_at);
  if (!Number.isNaN(t)) {
    const d = new Date(t);
    line += ` · ${d.getDate()} ${MONTHS_LONG[d.getMonth()]} ${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
  }
  return line;
}

const collator = new Intl.Collator();

/** The decisions kept by the filter and search, newest first, by group. */
export function visibleGroups(decisions: DecisionSummary[], filter: FilterKey, search: string): Map<GroupKey, DecisionSummary[]> {
  const q = search.trim().toLowerCase();
  const kept = decisions
    .filter((d) => filter === 'all' || groupOf(d.status) === filter)
    .filter((d) => q === '' || d.title.toLowerCase().includes(q) || d.tags.some((t) => t.toLowerCase().includes(q)))
    .sort((a, b) => collator.compare(b.created_at, a.created_at));
  const groups = new Map<GroupKey, DecisionSummary[]>();
  for (const g of GROUPS) {
    const rows = kept.filter((d) => groupOf(d.status) === g.key);
    if (rows.length) groups.set(g.key, rows);
  }
  return groups;
}

export function emptyText(total: number, filter: FilterKey, search: string): string {
  if (total === 0) {
    return "No decisions are saved for this project on this computer yet. When you confirm a decision with your yes, I keep it here and save it in your project's history too, and I tell you in the chat if that save fails.";
  }
  if (search.trim() !== '') return 'No decisions match your search.';
  if (filter === 'all') return 'No decisions yet.';
  return GROUPS.find((g) => g.key === filter)!.empty;
}

/** Fills in what an older or partial answer leaves out, so the views never meet a missing list. */
export function normaliseDecision(raw: Partial<DecisionSummary>): DecisionSummary {
  return {
    id: raw.id ?? '',
    title: raw.title ?? '',
    decision: raw.decision ?? '',
    status: raw.status ?? '',
    created_at: raw.created_at ?? '',
    rationale: raw.rationale ?? '',
    consequences: raw.consequences ?? [],
    tags: raw.tags ?? [],
    design_values: raw.design_values ?? [],
    author: raw.author ?? '',
    supersedes: raw.supersedes ?? [],
    schema_version: raw.schema_version ?? '',
    confirmation: raw.confirmation ?? null,
  };
}

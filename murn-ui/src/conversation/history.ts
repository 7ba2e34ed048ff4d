// What the AI is sent of a thread: the history window, the fixed lines that
// tell it what the founder was shown, and the small texts made from a thread
// (looked-at line, automatic title, the plan request behind a go-ahead).

import type { HistoryMessage } from '../native/types';
import { automaticTitle as automaticTitleOfMessage } from '../frame/threads';
import { isAllowListed } from '../plain/plainWords';
import {
  isBuildOutcomeLine,
  isClosingLine,
  isPlanOfferLine,
  isSavedLine,
  isStopLine,
  parseBlock,
  WAS_THAT_A_YES,
} from './replies';
import type { Message } from './types';

export const FIXED_OPENING =
  '[A fixed line, shown to the founder. It records what happened. You did not write it as a reply, and the founder did not write it.]';
export const FIXED_CLOSING = '[End of the fixed line.]';
export const CONTINUING = '(Continuing our conversation. The summary above is our prior context.)';
export const COMPACTED_MARK =
  '---\n*Conversation compacted to keep things quick. Your full conversation is kept on this computer.*';
const WINDOW = 40;

const fixed = (text: string) => `${FIXED_OPENING}\n${text}\n${FIXED_CLOSING}`;
const shown = (line: string) => `The founder was shown: "${line}"`;

export const isCompactionSummary = (m: Message) => m.role === 'assistant' && m.content.endsWith(COMPACTED_MARK);

/** Steps 1 and 2 of the window: what may be sent, with the engine's own lines as founder-role fixed lines. */
export function sendableEntries(messages: readonly Message[]): HistoryMessage[] {
  const out: HistoryMessage[] = [];
  messages.forEach((m, i) => {
    if (m.sendFailed || m.sendStopped) return;
    if (m.isError) {
      const prev = messages[i - 1];
      if (m.role !== 'assistant' || !isAllowListed(m.content)) return;
      if (prev && prev.role === 'user' && (prev.sendFailed || prev.sendStopped)) return;
    }
    if (
      m.role === 'assistant' &&
      (m.isError || isBuildOutcomeLine(m.content) || isPlanOfferLine(m.content) || isStopLine(m.content))
    ) {
      out.push({ role: 'user', content: fixed(shown(m.content)) });
      return;
    }
    out.push({ role: m.role, content: m.content });
  });
  return out;
}

/**
 * The last 40 entries from the first founder entry among them. A compaction
 * summary at the head of the thread is kept at the head of every window, so
 * the AI never loses it once the founder writes again.
 */
export function historyWindow(messages: readonly Message[]): HistoryMessage[] {
  const entries = sendableEntries(messages);
  if (entries.length === 0) return [];
  const base = Math.max(0, entries.length - WINDOW);
  let start = entries.findIndex((e, i) => i >= base && e.role === 'user');
  if (start < 0) start = base;
  const window = entries.slice(start);
  const head = messages.find((m) => !m.sendFailed && !m.sendStopped);
  if (start > 0 && head && isCompactionSummary(head)) window.unshift({ role: 'assistant', content: head.content });
  if (window.length > 0 && window[0].role === 'assistant') window.unshift({ role: 'user', content: CONTINUING });
  return window;
}

function assistantFixedText(content: string): string | null {
  const block = parseBlock(content);
  if (block) {
    return (
      'The founder was shown a decision to save and asked to reply yes to save it exactly as written. Nothing is saved unless they reply yes. The title was ' +
      `"${block.title}". The decision was "${block.decision}". The reason was "${block.rationale}".`
    );
  }
  if (isSavedLine(content) || isStopLine(content) || content === WAS_THAT_A_YES) return shown(content);
  if (isClosingLine(content)) {
    return (
      shown(content) +
      ' No decision offer is open at this point: a yes now saves nothing. Never tell the founder to reply yes to it, and never call it open, waiting or sitting with them. If they want it saved, offer it again with a new block.'
    );
  }
  return null;
}

/** Turns a window into the history and the message sent with it. */
export function toHistoryAndMessage(window: readonly HistoryMessage[]): { history: HistoryMessage[]; message: string } {
  const turns: HistoryMessage[] = [];
  let held: string[] = [];
  const addFounder = (content: string) => {
    const last = turns[turns.length - 1];
    if (last && last.role === 'user') last.content = `${last.content}\n\n${content}`;
    else turns.push({ role: 'user', content });
  };
  for (const entry of window) {
    if (entry.role === 'assistant') {
      const text = assistantFixedText(entry.content);
      if (text !== null) {
        held.push(fixed(text));
        continue;
      }
      if (held.length > 0) addFounder(held.join('\n\n'));
      held = [];
      turns.push({ role: 'assistant', content: entry.content });
    } else {
      addFounder([...held, entry.content].join('\n\n'));
      held = [];
    }
  }
  if (held.length > 0) addFounder(held.join('\n\n'));
  const last = turns[turns.length - 1];
  if (last && last.role === 'user') return { history: turns.slice(0, -1), message: last.content };
  return { history: turns, message: '' };
}

// ---- looked-at line ----

const FOLDER_REASONS: Record<string, string> = {
  folder_disk: "I can't read files here because this project's folder is your whole disk.",
  folder_home: "I can't read files here because this project's folder is your whole home folder.",
  folder_above_home: "I can't read files here because this project's folder holds your whole home folder.",
  folder_library: "I can't read files here because this project's folder is inside your computer's Library folder.",
  folder_system: "I can't read files here because this project's folder is one of your computer's system folders.",
  folder_other_user: "I can't read files here because this project's folder is another person's home folder.",
  folder_secret: "I can't read files here because this project's folder is one that holds passwords or keys.",
};
const REFUSAL_PHRASES: Record<string, string> = {
  secret: 'files like this can hold passwords or keys',
  outside: "it's outside your project",
  not_checked: "I couldn't check it for keys",
  not_approved: 'I only read code and text files',
};

function shownName(path: string): string {
  if (/[\u0000-\u001f\u007f\u00ad\u200b-\u200f\u202a-\u202e\u2060-\u2064\ufeff]/.test(path)) return 'one file';
  return path.length > 80 ? path.slice(0, 79) + '…' : path;
}

export function lookedAtLine(read: readonly string[] = [], refused: ReadonlyArray<{ path: string; reason: string }> = []): string | null {
  for (const r of refused) if (FOLDER_REASONS[r.reason]) return FOLDER_REASONS[r.reason];
  const parts: string[] = [];
  if (read.length > 0) parts.push('Looked at ' + read.map(shownName).join(', '));
  for (const r of refused) parts.push(`Didn't open ${shownName(r.path)}, ${REFUSAL_PHRASES[r.reason] ?? "it couldn't be opened"}.`);
  if (parts.length === 0) return null;
  let text = parts[0];
  for (const p of parts.slice(1)) text += (text.endsWith('.') ? ' ' : '. ') + p;
  return text;
}

// ---- automatic title ----

export function automaticTitle(messages: readonly Message[]): string {
  const first = messages.find((m) => m.role === 'user');
  return first ? automaticTitleOfMessage(first.content) : '';
}

// ---- the plan request behind a go-ahead ----

const P = '(?:(?:yes|ok|okay|sure|great|alright|perfect),?\\s+)?';
const S = '(?:\\s+now)?(?:,?\\s+please)?';
const BARE_GO_AHEAD = [
  new RegExp('^' + P + "(?:please\\s+)?(?:let(?:'|’)?s\\s+)?(?:build|create|make|ship|launch|do)(?:\\s+(?:it|this|that))?" + S + '$'),
  new RegExp('^' + P + "(?:go ahead|go for it|make it happen|let(?:'|’)?s go|let(?:'|’)?s get (?:started|building))" + S + '$'),
  /^(?:(?:yes|ok|okay|sure|great|alright|perfect|please),?\s+)*(?:(?:make|write|draw up|do|give me)\s+(?:a|the|me a)\s+plan|plan\s+(?:it|this|that))(?:\s+now)?(?:,?\s+please)?$/,
];

/** The newest founder message that is a real request, and the window up to it. */
export function findPlanRequest(messages: readonly Message[]): { request: string; history: HistoryMessage[] } | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'user' || m.isError) continue;
    const t = m.content.trim();
    if (t === '' || t === 'Yes, build') continue;
    const key = t.toLowerCase().trim().replace(/[.!]+$/, '').trim();
    if (BARE_GO_AHEAD.some((re) => re.test(key))) continue;
    return { request: m.content, history: historyWindow(messages.slice(0, i + 1)) };
  }
  return null;
}

// ---- compaction ----

export const COMPACT_BANNER =
  'This conversation is getting long. The AI may start losing track of earlier messages or making mistakes. Compacting summarizes the conversation so far. Your full chat is kept and nothing is lost. Do you want to compact it now?';

export function compactionDue(messages: readonly Message[], contextWindow: number | undefined, mark: number | null): boolean {
  const chars = messages.reduce((n, m) => n + m.content.length, 0);
  const limit = Math.min(0.2 * (contextWindow ?? 128_000), 180_000);
  if (Math.ceil(chars / 4) < limit) return false;
  return mark === null || messages.length - mark >= 15;
}

export const SUMMARY_INSTRUCTION = [
  'Summarize our conversation so far as a clear, scannable recap I can read at a glance, formatted in GitHub-flavored markdown.',
  '',
  'STRICT FORMATTING RULES:',
  "- Use markdown section headings with '## ' (two hashes and a space).",
  "- For every list item, START THE LINE with a hyphen and a space ('- '). NEVER use the '•' character, en-dashes, or any other bullet symbol. Only '- '.",
  '- Put a blank line before each list and after each heading.',
  "- Use '**bold**' for inline labels where helpful.",
  "- Do not write list items as plain paragraphs; each bullet must begin with '- '.",
  '',
  'Include these sections where relevant:',
  "## What we're building (1-2 lines)",
  '## Key decisions (hyphen bullets)',
  '## Current state (hyphen bullets)',
  '## Open questions (hyphen bullets; omit the section if none)',
  '## Next step (1 line)',
  '',
  'Be complete but concise: capture every decision and the current direction, so the conversation can carry on without losing anything. No preamble, no sign-off. Start directly with the first heading.',
].join('\n');

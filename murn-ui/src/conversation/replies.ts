// How the founder's replies are read: the yes, acknowledgement and go-ahead
// rules, the five-line decision block, and the recognisers of the fixed lines
// the conversation writes. Everything here is pure.

import type { Message } from './types';
import { isHiddenCode } from '../plain/plainText';

// ---- character sets ----

const WHITE = new Set([0x20, 0x09, 0x0a, 0x0d, 0xa0, 0x1680, 0x202f, 0x205f, 0x3000]);
for (let c = 0x2000; c <= 0x200a; c++) WHITE.add(c);
const isWhite = (cp: number) => WHITE.has(cp);

const PUNCT = new Set(
  [0x2e, 0x2c, 0x21, 0x3b, 0x3a, 0x22, 0x60, 0x2d, 0x2a, 0x5f, 0x7e, 0x3e, 0x2026, 0x2013, 0x2014, 0x201c, 0x201d, 0x201e, 0xab, 0xbb, 0x2039, 0x203a],
);
const QUESTION = new Set([
  0x3f, 0xbf, 0x37e, 0x55e, 0x61f, 0x1367, 0x1945, 0x2047, 0x2048, 0x2049, 0x225f, 0x2370, 0x2753, 0x2754, 0x2a7b,
  0x2a7c, 0x2cfa, 0x2cfb, 0x2e2e, 0x2e54, 0x3244, 0xa60f, 0xa6f7, 0xfe16, 0xfe56, 0xff1f, 0x11143, 0x1e95f, 0x1fbc4,
  0xe003f,
]);
const REFUSAL_EMOJI = new Set([0x1f44e, 0x1f6ab, 0x2716, 0x274c, 0x26d4, 0x1f645]);
const APPROVAL_EMOJI = [
  0x1f44d, 0x1f44c, 0x1f64f, 0x1f44f, 0x1f64c, 0x1f4aa, 0x1f91d, 0x2705, 0x2714, 0x2764, 0x263a, 0x1f60a, 0x1f642,
  0x1f600, 0x1f603, 0x1f604, 0x1f601, 0x1f609, 0x1f970, 0x1f60d, 0x1f973, 0x1f389, 0x1f4af, 0x1f680, 0x2b50, 0x1f31f,
  0x2728,
];
const emojiRun = (cps: number[]) =>
  new RegExp(`(?:${cps.map((c) => String.fromCodePoint(c).replace(/[*]/g, '\\$&')).join('|')})[\\u{1F3FB}-\\u{1F3FF}]?\\u{FE0F}?`, 'gu');
const THUMBS_UP = emojiRun([0x1f44d]);
const APPROVAL = emojiRun(APPROVAL_EMOJI);


export const isHidden = isHiddenCode;

// Lone surrogates count as hidden, so walk code units where a pair is broken.
function codePoints(text: string): number[] {
  const out: number[] = [];
  for (const ch of text) out.push(ch.codePointAt(0)!);
  return out;
}

const hasHidden = (text: string) => codePoints(text).some(isHidden);
const hasHiddenBeyondSpacing = (text: string) => hasHidden(text.replace(/[\t\r\n]/g, ' '));

const lowerQuotes = (text: string) => text.replace(/[A-Z]/g, (c) => c.toLowerCase()).replace(/[’‘]/g, "'");
const wordsOf = (text: string) => text.match(/[a-z']+/g) ?? [];

function onlyAllowed(text: string): boolean {
  for (const cp of codePoints(text)) {
    if ((cp >= 0x61 && cp <= 0x7a) || cp === 0x27 || isWhite(cp) || PUNCT.has(cp)) continue;
    return false;
  }
  return true;
}

const holdsQuestionOrRefusal = (text: string) => codePoints(text).some((cp) => QUESTION.has(cp) || REFUSAL_EMOJI.has(cp));

// ---- word lists ----

const YES_STARTERS = new Set(['yes', 'yeah', 'yep', 'yup', 'ja', 'sure', 'ok', 'okay', 'save', 'confirmed', 'correct']);
const STRONG_YES = new Set(['yes', 'yeah', 'yep', 'yup', 'ja', 'sure', 'save', 'confirmed', 'correct']);
const YES_COMPANIONS = new Set([
  'please', 'save', 'it', 'this', 'that', "that's", 'thats', "it's", 'its', 'is', 'yes', 'yeah', 'ok', 'okay', 'sure',
  'do', 'go', 'ahead', 'exactly', 'as', 'written', 'perfect', 'great', 'good', 'fine', 'correct', 'right',
  'absolutely', 'definitely', 'of', 'course', 'indeed', 'ja', 'bitte', 'genau', 'gerne', 'speichern',
]);
const OBJECT_WORDS = new Set(['it', 'this', 'that', 'its']);
const NEGATIONS = new Set([
  'no', 'not', 'nope', 'nah', 'never', 'nein', 'nicht', 'kein', 'keine', 'nothing', 'none', 'neither', 'nor', 'dont',
  'cant', 'wont', 'isnt', 'doesnt', 'didnt', 'shouldnt', 'wouldnt', 'aint',
]);
const CONTRAST = new Set(['but', 'aber']);
const ACK_WORDS = new Set([
  ...YES_STARTERS, ...YES_COMPANIONS, 'thanks', 'thank', 'you', 'thx', 'danke', 'cheers', 'merci', 'alright', 'cool',
  'nice', 'noted', 'understood', 'sounds', 'got', 'super', 'prima', 'gut', 'alles', 'klar', 'passt', 'awesome',
  'lovely', 'wow',
]);

const correctWithObject = (words: string[]) =>
  words.some((w, i) => w === 'correct' && i + 1 < words.length && OBJECT_WORDS.has(words[i + 1]));

// ---- the rules ----

export function passesPlainYes(reply: string): boolean {
  let text = lowerQuotes(reply);
  const thumbs = THUMBS_UP.test(text);
  THUMBS_UP.lastIndex = 0;
  text = text.replace(THUMBS_UP, ' ');
  if (!onlyAllowed(text)) return false;
  const words = wordsOf(text);
  if (words.length < 1 || words.length > 12 || !YES_STARTERS.has(words[0]!)) return false;
  let gratitude = false;
  for (let i = 1; i < words.length; i++) {
    const w = words[i];
    if (YES_COMPANIONS.has(w)) continue;
    if (w === 'thanks' || w === 'danke') {
      gratitude = true;
      continue;
    }
    if (w === 'thank' && words[i + 1] === 'you') {
      gratitude = true;
      i++;
      continue;
    }
    return false;
  }
  if ((thumbs || gratitude) && !words.some((w) => STRONG_YES.has(w))) return false;
  if (correctWithObject(words)) return false;
  return true;
}

const LEADING_OK = new Set([0x22, 0x201c, 0x201e, 0xab, 0x2039, 0x28, 0x2a, 0x5f, 0x7e, 0x3e, 0x2d]);

export function passesYes(reply: string): boolean {
  if (passesPlainYes(reply)) return true;
  if (holdsQuestionOrRefusal(reply) || hasHiddenBeyondSpacing(reply)) return false;
  const text = lowerQuotes(reply);
  const first = text.search(/[a-z]/);
  if (first < 0) return false;
  for (const cp of codePoints(text.slice(0, first))) if (!isWhite(cp) && !LEADING_OK.has(cp)) return false;
  const m = /^[a-z']+/.exec(text.slice(first))!;
  const firstWord = m[0];
  if (!STRONG_YES.has(firstWord) && firstWord !== 'y') return false;
  const after = text.slice(first + firstWord.length);
  if (after !== '') {
    const cp = after.codePointAt(0)!;
    const asciiSign = cp >= 0x21 && cp <= 0x7e && !/[A-Za-z0-9']/.test(String.fromCodePoint(cp));
    if (!(isWhite(cp) || asciiSign || PUNCT.has(cp) || cp >= 0x1f000)) return false;
  }
  const words = wordsOf(text);
  if (words.some((w) => NEGATIONS.has(w) || w.endsWith("n't") || CONTRAST.has(w))) return false;
  if (correctWithObject(words)) return false;
  return true;
}

export function passesAcknowledgement(reply: string): boolean {
  if (passesYes(reply)) return false;
  let text = lowerQuotes(reply);
  const emoji = APPROVAL.test(text);
  APPROVAL.lastIndex = 0;
  text = text.replace(APPROVAL, ' ');
  if (!onlyAllowed(text)) return false;
  const words = wordsOf(text);
  if (words.length > 12) return false;
  if (words.length === 0 && !emoji) return false;
  if (!words.every((w) => ACK_WORDS.has(w))) return false;
  return !correctWithObject(words);
}

const GO_FIRST = new Set(['yes', 'yeah', 'yep', 'yup', 'ja', 'sure', 'confirmed', 'y']);
const GO_VERBS = new Set(['go', 'build', 'do', 'start', 'mach', 'los', 'bau', 'baue']);
const GO_LATER = new Set([
  'go', 'ahead', 'build', 'it', 'please', 'do', 'now', 'ok', 'okay', 'sure', 'thanks', 'thank', 'you', 'start', "let's",
  'lets', 'los', 'mach', 'bitte', 'baue', 'bau', 'es', 'danke', 'gerne', 'klar', 'jetzt', 'yes', 'yeah', 'yep', 'yup',
  'ja', 'y', 'confirmed',
]);

/** A typed build confirmation under a plan offer. */
export function passesGoAhead(reply: string): boolean {
  if (holdsQuestionOrRefusal(reply) || hasHiddenBeyondSpacing(reply)) return false;
  const text = lowerQuotes(reply);
  if (!onlyAllowed(text)) return false;
  const words = wordsOf(text);
  if (words.length < 1 || words.length > 8) return false;
  const first = words[0]!;
  const rest = words.slice(1);
  const starter = GO_FIRST.has(first) || GO_VERBS.has(first);
  const okStarter = (first === 'ok' || first === 'okay') && rest.some((w) => GO_FIRST.has(w) || GO_VERBS.has(w));
  if (!starter && !okStarter) return false;
  for (let i = 1; i < words.length; i++) {
    const w = words[i];
    if (w === 'thank') {
      if (words[i + 1] !== 'you') return false;
      i++;
      continue;
    }
    if (w === 'you') return false;
    if (!GO_LATER.has(w)) return false;
  }
  return true;
}

// ---- the decision block ----

export const OFFER_HEAD = 'Decision to save';
export const OFFER_REPLY_LINE = 'Reply yes to save this as your decision, exactly as written. Any other reply saves nothing.';

export function fold(text: string): string {
  let out = '';
  let inWhite = false;
  for (const ch of text) {
    if (isWhite(ch.codePointAt(0)!)) {
      inWhite = true;
      continue;
    }
    if (inWhite && out !== '') out += ' ';
    inWhite = false;
    out += ch;
  }
  return out;
}

export type BlockResult =
  | { ok: true; text: string; title: string; decision: string; rationale: string }
  | { ok: false; reason: 'unshowable' | 'empty' | 'too_long' };

const cpLength = (s: string) => [...s].length;

export function buildBlock(title: string, decision: string, rationale: string): BlockResult {
  const f = [fold(title), fold(decision), fold(rationale)];
  if (f.some(hasHidden)) return { ok: false, reason: 'unshowable' };
  if (f.some((x) => x === '')) return { ok: false, reason: 'empty' };
  if (cpLength(f[0]) > 100 || cpLength(f[1]) > 400 || cpLength(f[2]) > 400) return { ok: false, reason: 'too_long' };
  return {
    ok: true,
    text: [OFFER_HEAD, f[0], f[1], 'Reason: ' + f[2], OFFER_REPLY_LINE].join('\n'),
    title: f[0],
    decision: f[1],
    rationale: f[2],
  };
}

export function parseBlock(text: string): { title: string; decision: string; rationale: string } | null {
  const lines = text.split('\n');
  if (lines.length !== 5 || lines[0] !== OFFER_HEAD || lines[4] !== OFFER_REPLY_LINE || !lines[3].startsWith('Reason: ')) {
    return null;
  }
  const built = buildBlock(lines[1], lines[2], lines[3].slice('Reason: '.length));
  return built.ok && built.text === text ? { title: built.title, decision: built.decision, rationale: built.rationale } : null;
}

// ---- fixed lines ----

export const NOT_SAVED_LINE = 'Not saved. Just ask if you want it offered again.';
export const NO_DECISION_WAITING = 'There is no decision waiting, so nothing was saved.';
export const WAS_THAT_A_YES = 'Was that a yes? Reply yes to save it.';
export const SAVED_LINE = 'Saved as your decision, word for word.';
export const OFFER_TOO_LONG = "I offered a decision too long to show on one screen, so there's nothing to reply yes to.";
export const OFFER_UNSHOWABLE = "I offered a decision with hidden or unreadable characters in it, so there's nothing to reply yes to.";
export const OFFER_NONE_CAME = "I said I was offering a decision, but none came through, so there's nothing to reply yes to. Nothing was saved.";
export const OFFER_UNREADABLE =
  'I offered to save a decision, but the offer came out unreadable, so nothing was saved. Ask me to state the decision again.';
export const REPLY_NOT_KEPT =
  "I couldn't keep your reply in this conversation first, so nothing was saved. Just ask if you want it offered again.";
export const SAVE_FAILED = "I couldn't save that decision, so nothing was saved. Just ask if you want it offered again.";
export const JUST_ASK = ' Just ask if you want it offered again.';

export const SERVICE_REFUSALS: readonly string[] = [
  'A decision is yours only when you reply yes to it. Nothing was saved.',
  "Your reply wasn't a plain yes, so nothing was saved.",
  "The decision didn't match the text you said yes to, so nothing was saved.",
  "I couldn't find your reply in this conversation, so nothing was saved.",
  "I couldn't tell when you replied, so nothing was saved.",
  'A decision with this name is already saved, so nothing was saved.',
  'A decision needs a title you can read, so nothing was saved.',
  "This computer's disk is full, so nothing was saved. Free up some space, then try again.",
];

const CLOSING_LINES = new Set([
  NOT_SAVED_LINE,
  'MURN did not save that decision. To save it, ask for it to be offered again.',
  'MURN did not save that decision.',
  OFFER_TOO_LONG,
  OFFER_UNSHOWABLE,
  OFFER_NONE_CAME,
  OFFER_UNREADABLE,
  NO_DECISION_WAITING,
  REPLY_NOT_KEPT,
  SAVE_FAILED,
  ...SERVICE_REFUSALS.map((s) => s + JUST_ASK),
  'The Boardroom offered a decision too long to show on one screen, so MURN did not offer it to you.',
  'The Boardroom offered a decision with hidden or unreadable characters in it, so MURN did not offer it to you.',
  'The Boardroom said it was offering a decision, but none reached MURN, so there is nothing to reply yes to. Nothing was saved.',
  "The Boardroom offered to save a decision, but MURN couldn't read it, so nothing was saved. Ask the Boardroom to state the decision again.",
  "The Boardroom offered a decision too long to show on one screen, so there's nothing to reply yes to.",
  "The Boardroom offered a decision with hidden or unreadable characters in it, so there's nothing to reply yes to.",
  "The Boardroom said it was offering a decision, but none came through, so there's nothing to reply yes to. Nothing was saved.",
  'The Boardroom offered to save a decision, but the offer was unreadable, so nothing was saved. Ask the Boardroom to state the decision again.',
  "Your reply couldn't go into this conversation first, so nothing was saved. Just ask if you want it offered again.",
  'Something went wrong while saving that decision, so nothing was saved. Just ask if you want it offered again.',
  "Your reply isn't in this conversation, so nothing was saved. Just ask if you want it offered again.",
  "There's no way to tell when you replied, so nothing was saved. Just ask if you want it offered again.",
]);

export const isSavedLine = (text: string) =>
  text.startsWith(SAVED_LINE) || text.startsWith('MURN saved this decision as yours, exactly as written.');

export const isClosingLine = (text: string) =>
  isSavedLine(text) || CLOSING_LINES.has(text) || text.startsWith('MURN could not save that decision');

// ---- recognisers of the engine's own lines ----

export const NO_CHANGE_LINE =
  "I ran it, but nothing actually changed, so there was nothing to save. If the change you asked for isn't in your project, build it again or ask for it in other words.";
export const PAGE_BROKE_OPENINGS = [
  'Your page broke with this change, so I put every file back.',
  "Your page broke with this change, so MURN's page check put every file back.",
  'Your page broke with this change, so MURN undid it.',
];
const OLD_BUILD_OPENINGS = [
  'Executor complete:',
  'I changed nothing: ',
  'This build changed nothing: ',
  'MURN made no change: the AI returned your files exactly as they already were, and only the plan was saved. If the change you asked for is not in your project, build it again or ask for it in other words.',
  'Nothing in your project changed: every file the AI produced matches the one already there. The plan was saved.',
  "MURN made no change: the AI returned your files exactly as they already were, so nothing was saved to your project's history. If the change you asked for is not in your project, build it again or ask for it in other words.",
];
const DONE_LINE = /^Done, [^\n]*?\. (?:Saved[.,]|The page opens without errors, but I can't find|I can't find this build's save|The Preview panel lists them\.)/;
const OLD_DONE = [/^Done\. \d+ files? changed\./, /^Done — \d+ files? changed\./];
export const STOPPED_PLAN = 'Stopped. This plan will not be shown or built.';
export const STOPPED_BUILD = 'Stopped. Nothing was changed.';
// A stop after the build added the project's signer file, which stays.
export const STOPPED_BUILD_SIGNER =
  'Stopped. Your files are as they were. I added only one file: a small file of my own that stays in your project for every build.';
export const BUILD_NEVER_STARTED = 'Stopped. This build never started, so nothing was changed.';
// A build that was asked for and never answered, with nothing put back on opening.
export const INTERRUPTED_BEFORE_WRITING = 'The last build was interrupted before it finished.';

export function isBuildOutcomeLine(text: string): boolean {
  return (
    DONE_LINE.test(text) ||
    text.startsWith(NO_CHANGE_LINE) ||
    OLD_DONE.some((re) => re.test(text)) ||
    OLD_BUILD_OPENINGS.some((o) => text.startsWith(o)) ||
    text.startsWith(STOPPED_BUILD) ||
    text.startsWith(STOPPED_BUILD_SIGNER) ||
    PAGE_BROKE_OPENINGS.some((o) => text.startsWith(o))
  );
}

export const NO_FILES_PARAGRAPH = 'This plan changes no files, so there is nothing to build.';
export const SHALL_I_BUILD = '**Shall I build it?**';

export function isPlanOfferLine(text: string): boolean {
  const first = text.split('\n')[0];
  if (/^Here's the plan: .+\. View details in the Preview panel →$/.test(first) || first.startsWith('Blueprint generated: ')) {
    return true;
  }
  if (text.trimEnd().endsWith(SHALL_I_BUILD)) return true;
  const paragraphs = text.split(/\n\s*\n/);
  return paragraphs.length > 1 && paragraphs[paragraphs.length - 1] === NO_FILES_PARAGRAPH;
}

export const isStopLine = (text: string) =>
  text === STOPPED_PLAN || text === STOPPED_BUILD || text === STOPPED_BUILD_SIGNER || text === BUILD_NEVER_STARTED;

// ---- offer talk and the clean-up of an answer ----

function cleanLine(line: string): string {
  let s = line.replace(/^\s+/, '');
  s = s.replace(/^(?:>\s*)+/, '');
  s = s.replace(/^(?:#{1,6}\s+|[-*+•]\s+|\d+[.)]\s+)/, '');
  return s.replace(/[*_`"“”„]/g, '').trim();
}

export function isOfferTalk(content: string): boolean {
  if (fold(content).toLowerCase().includes('i am offering to save this as a decision.')) return true;
  return content.split('\n').some((line) => {
    const key = cleanLine(line).toLowerCase();
    return key.startsWith('decision to save') || key.includes('reply yes');
  });
}

const STOP_WORDS = new Set([
  'a', 'an', 'the', 'is', 'are', 'was', 'be', 'been', 'it', 'its', 'this', 'that', 'these', 'those', 'of', 'to', 'in', 'on',
  'at', 'for', 'by', 'with', 'as', 'and', 'or', 'so', 'any', 'every',
]);

export function reduceWords(text: string): string[] {
  const words = text.toLowerCase().replace(/[’‘]/g, "'").match(/[\p{L}\p{N}']+/gu) ?? [];
  return words.filter((w) => !STOP_WORDS.has(w)).map((w) => (w.length > 3 && w.endsWith('s') ? w.slice(0, -1) : w));
}

export interface Proposal {
  title: string;
  decision: string;
  rationale: string;
}

export function cleanUpContent(content: string, proposal: Proposal | null): string {
  const lines = content.split('\n');
  const keys = lines.map((l) => cleanLine(l).toLowerCase());
  const drop = new Array<boolean>(lines.length).fill(false);
  for (let i = 0; i < lines.length; i++) {
    if (!keys[i].startsWith('decision to save')) continue;
    let end = i;
    while (end + 1 < lines.length && keys[end + 1] !== '' && !keys[end].includes('reply yes')) end++;
    if (!keys[end].includes('reply yes')) {
      const later = keys.findIndex((k, j) => j > end && k.includes('reply yes'));
      if (later >= 0) end = later;
    }
    for (let j = i; j <= end; j++) drop[j] = true;
    i = end;
  }
  for (let i = 0; i < lines.length; i++) {
    if (drop[i] || keys[i] === '') continue;
    if (keys[i].includes('reply yes') || /^(?:title|decision|reason|rationale)\s*:/.test(keys[i])) drop[i] = true;
  }
  if (proposal) {
    const set = new Set(reduceWords(`${proposal.title} ${proposal.decision} ${proposal.rationale}`));
    const title = reduceWords(proposal.title).join(' ');
    for (let i = 0; i < lines.length; i++) {
      if (drop[i]) continue;
      const words = reduceWords(lines[i]);
      if (title !== '' && words.join(' ') === title) drop[i] = true;
      else if (words.length >= 3 && words.filter((w) => set.has(w)).length >= 0.7 * words.length) drop[i] = true;
    }
  }
  return lines
    .filter((_, i) => !drop[i])
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

// ---- the open offer and the closing rule ----

export interface OpenOffer {
  index: number;
  text: string;
  title: string;
  decision: string;
  rationale: string;
}

export function findOpenOffer(messages: readonly Message[]): OpenOffer | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === 'assistant' && m.content === WAS_THAT_A_YES && i > 0 && messages[i - 1].role === 'user') {
      i--;
      continue;
    }
    if (m.role === 'user') return null;
    const block = parseBlock(m.content);
    if (block) return { index: i, text: m.content, ...block };
    if (isClosingLine(m.content) || isPlanOfferLine(m.content) || isBuildOutcomeLine(m.content)) return null;
  }
  return null;
}

export function applyClosingRule(before: readonly Message[], after: Message[], reply: string | null): Message[] {
  if (findOpenOffer(before)) return [...after, { role: 'assistant', content: NOT_SAVED_LINE }];
  if (reply !== null && passesYes(reply)) {
    for (let i = before.length - 1; i >= 0; i--) {
      const m = before[i];
      if (m.role !== 'assistant') continue;
      const t = m.content;
      if (parseBlock(t) || isSavedLine(t) || isPlanOfferLine(t) || isBuildOutcomeLine(t)) return after;
      if (isClosingLine(t) || isOfferTalk(t)) return [...after, { role: 'assistant', content: NO_DECISION_WAITING }];
    }
  }
  return after;
}

export type ReplyClass = 'yes' | 'ask' | 'closeQuietly' | 'close';

export function classifyReply(messages: readonly Message[], reply: string): ReplyClass | null {
  if (!findOpenOffer(messages)) return null;
  if (passesYes(reply)) return 'yes';
  if (!passesAcknowledgement(reply)) return 'close';
  return messages.length > 0 && messages[messages.length - 1].content === WAS_THAT_A_YES ? 'closeQuietly' : 'ask';
}

// ---- the saved record ----

export function nodeIdFor(title: string, now = new Date()): string {
  const slug = title
    .toLowerCase()
    .trim()
    .replace(/[^a-z0-9_-]/gu, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 90);
  return `decision_${now.toISOString().slice(0, 10)}_${slug}`;
}

export interface HistorySave {
  saved: boolean;
  commit: string | null;
  code: string | null;
  reason: string | null;
}

const KNOWN_REASONS = new Set([
  "another program was using your project's history at that moment",
  "your project's history is partway through another change",
  'your project is on an older save rather than its latest work right now',
  'a hidden settings file in your project tells your history to leave this file out',
  "your project's history has not been told who is saving to it",
  "what your history held afterwards wasn't exactly this file",
  'the project folder it belongs to is missing',
  'something went wrong while saving it',
  "your project sits inside another folder's history, and nothing goes into that history",
  'the file, or a folder on the way to it, is a link to somewhere else',
  'saving it would have changed more than this one file in your history',
  'your history holds a file of that name that is not an ordinary file',
  "this note didn't match that build's save in your project's history",
  'that file was edited in another program after it was saved there, and those edits stay out of your history',
]);

export function readHistory(value: unknown): HistorySave | null {
  if (!value || typeof value !== 'object') return null;
  const h = value as Record<string, unknown>;
  return {
    saved: h.saved === true,
    commit: typeof h.commit === 'string' && h.commit !== '' ? h.commit : null,
    code: typeof h.code === 'string' ? h.code : null,
    reason: typeof h.reason === 'string' ? h.reason : null,
  };
}

const reasonOf = (h: HistorySave) => (h.reason !== null && KNOWN_REASONS.has(h.reason) ? h.reason : 'something went wrong while saving it');

// A save that did not read back is taken out of the history when it can be; one that stays (the branch
// had moved on) is named, so that the founder can look at it.
export const LEFT_COMMIT_ADVICE =
  " A save that may not match it stays in your history: look at save {} with a git tool, and undo it there if it's wrong.";
const leftCommitAdvice = (h: HistorySave) => (h.commit ? LEFT_COMMIT_ADVICE.replace('{}', h.commit.slice(0, 7)) : '');

export function decisionHistorySentence(h: HistorySave | null): string {
  if (h && h.saved && h.commit && h.code === 'index_behind') {
    return "It's in your project's history too, but a save you make yourself with other tools could leave it out.";
  }
  if (h && !h.saved && h.code === 'already_saved') {
    return "It was already in your project's history exactly as it is, so nothing new was added there.";
  }
  if (h && h.saved && h.commit) return "It's in your project's history too.";
  if (!h) return "It's kept on this computer, but there's no telling whether it's in your project's history.";
  return h.code === 'unconfirmed'
    ? `It's kept on this computer, but it may not be in your project's history, because ${reasonOf(h)}.${leftCommitAdvice(h)}`
    : `It's kept on this computer, but it isn't in your project's history, because ${reasonOf(h)}.`;
}

export const NOTE_SAVED_ON_ITS_OWN = "My note is saved in your project's history on its own, straight after this build.";

export function noteOrChangeHistorySentence(kind: 'note' | 'change', h: HistorySave | null): string {
  const n = kind === 'note' ? 'My note' : 'This change';
  if (h && h.saved && h.commit && h.code === 'index_behind') {
    return `${n} is saved in your project's history, but a save you make yourself with other tools could leave it out.`;
  }
  if (h && !h.saved && h.code === 'already_saved') {
    return `${n} is already saved in your project's history exactly as it is, so nothing new was saved.`;
  }
  if (h && h.saved && h.commit) {
    return kind === 'note' ? NOTE_SAVED_ON_ITS_OWN : "This change is also saved in your project's history.";
  }
  if (!h) return `${n} is kept on this computer, but there's no way to tell whether it's in your project's history.`;
  return h.code === 'unconfirmed'
    ? `${n} is kept on this computer, but there's no proof it reached your project's history, because ${reasonOf(h)}.${leftCommitAdvice(h)}`
    : `${n} is kept on this computer, but it was not saved to your project's history, because ${reasonOf(h)}.`;
}

// Turns a native failure into a sentence the founder may see. A native text
// is shown unchanged only when every sentence of it is a known founder
// sentence with plain values; otherwise a fixed sentence takes its place and
// the original goes to the native log, redacted.

import { invokeCommand } from '../native/bridge';
import { providerDisplayNames } from '../native/models';
import {
  type ErrorCategory,
  FALLBACK_SENTENCES,
  PLACEHOLDER,
  PLAN_BINDING_WORDING,
  REWRITES,
  TECHNICAL_PATTERNS,
  TEMPLATES,
} from './sentences';

export type { ErrorCategory } from './sentences';

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Made on the first check, not while the first screen's script starts.
let compiled: readonly RegExp[] | null = null;
const templatePatterns = (): readonly RegExp[] =>
  (compiled ??= TEMPLATES.map((t) => new RegExp('^' + t.split(PLACEHOLDER).map(escapeRegExp).join('(.+?)') + '$')));

const FILE_LIKE = /^[A-Za-z0-9_][\w-]*(?:[./][\w-]+)+$/;
const IPV4 = /^\d+\.\d+\.\d+\.\d+$/;
const FORBIDDEN_CHARS = /[:{}<>=[\]\\]/;

/** Splits a text into its sentences: at line feeds, and after ".", "!" or "?" followed by white space. */
export function sentencesOf(text: string): string[] {
  const out: string[] = [];
  for (const line of text.split('\n')) {
    for (const piece of line.split(/(?<=[.!?])\s+/)) {
      const s = piece.trim();
      if (s) out.push(s);
    }
  }
  return out;
}

/** True when a value put into a template is plain words (file names allowed). */
export function placeholderIsPlain(value: string): boolean {
  if (value.length > 120 || FORBIDDEN_CHARS.test(value)) return false;
  const rest = value
    .split(/(\s+|,)/)
    .filter((token) => !FILE_LIKE.test(token) || IPV4.test(token) || /localhost|daemon/i.test(token))
    .join('');
  return !TECHNICAL_PATTERNS.some((p) => p.test(rest));
}

function sentenceAllowed(sentence: string): boolean {
  for (const re of templatePatterns()) {
    const m = re.exec(sentence);
    if (m && m.slice(1).every(placeholderIsPlain)) return true;
  }
  return false;
}

const FILE_LINE_HEAD = 'The file is in your project folder:';

/** A project-relative file path on a line of its own: no absolute path, no way up, nothing hidden. */
export function isProjectRelativePath(line: string): boolean {
  if (line.length === 0 || line.length > 240 || line !== line.trim()) return false;
  if (line.startsWith('/') || line.startsWith('~') || /^[A-Za-z]:/.test(line) || line.includes('\\')) return false;
  if (/[\u0000-\u001f\u007f<>{}]/.test(line) || /[\u200b-\u200f\u202a-\u202e\u2060-\u2064\ufeff]/.test(line)) return false;
  return line.split('/').every((part) => part !== '' && part !== '.' && part !== '..');
}

/**
 * True when every sentence of the text is on the allow-list with plain values.
 * A refusal that names the file still holding a key ends with the head line and
 * the file's project-relative path on a line of its own; that path is let through.
 */
export function isAllowListed(text: string): boolean {
  const lines = text.split('\n');
  const last = lines[lines.length - 1];
  const before = lines[lines.length - 2];
  if (lines.length >= 2 && before?.trim() === FILE_LINE_HEAD && isProjectRelativePath(last)) {
    const head = lines.slice(0, -1).join('\n');
    const sentences = sentencesOf(head);
    return sentences.length > 0 && sentences.every(sentenceAllowed);
  }
  const sentences = sentencesOf(text);
  return sentences.length > 0 && sentences.every(sentenceAllowed);
}

function rawText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  if (failure === undefined || failure === null) return '';
  return String(failure);
}

const MISSING_KEY = [
  /^There's no (\w+) key on this computer yet\. Add one in Settings → API Keys\./,
  /^No API key stored for (\w+)\. Add one in Settings → API Keys\./,
];
const MODEL_UNAVAILABLE = /^(?:Model '.*?' is not available for |Unknown provider '|Model not recognized by )/;
const SERVICE_ERROR = /^(?:\S+ returned an error \(HTTP \d{3}\)|HTTP error communicating with )/;
const SIGNATURE_FAILED = /^(?:Signature verification failed|Signature is \d+ bytes)/;

/** The fixed sentence for a few recognised technical failures, or null. */
export function rewriteKnownError(category: ErrorCategory, text: string): string | null {
  for (const re of MISSING_KEY) {
    const m = re.exec(text);
    if (m) return REWRITES.missingKey.replace('{Name}', providerDisplayNames[m[1]] ?? m[1]);
  }
  if (text.startsWith("MURN cannot find this project's folder: ")) return REWRITES.folderMissing;
  if (text.startsWith('MURN was given a partial location for this project, ')) return REWRITES.partialLocation;
  const nothingChanged = text.includes(REWRITES.unchangedSentence);
  if (MODEL_UNAVAILABLE.test(text)) {
    if (category === 'build') return nothingChanged ? REWRITES.modelBuildNothingChanged : REWRITES.modelBuild;
    if (category === 'send' || category === 'plan') return REWRITES.modelSendPlan;
    return null;
  }
  if (SERVICE_ERROR.test(text)) {
    switch (category) {
      case 'plan':
        return REWRITES.aiErrorPlan;
      case 'send':
        return REWRITES.aiErrorSend;
      case 'build':
        return nothingChanged ? REWRITES.aiErrorBuildNothingChanged : REWRITES.aiErrorBuild;
      case 'key':
        return REWRITES.aiErrorKey;
      case 'microphone':
        return REWRITES.aiErrorMicrophone;
      default:
        return null;
    }
  }
  if (category === 'build' && nothingChanged) return REWRITES.buildBeforeChange;
  if (category === 'buildCheck' && SIGNATURE_FAILED.test(text)) return REWRITES.signatureMismatch;
  return null;
}

/** Sends one line to the native log; a failed call is ignored. */
export function noteToLog(message: string): void {
  invokeCommand('ui_note', { message }).catch(() => undefined);
}

/** The sentence the founder sees for a failed command of the given kind. */
export function plainWords(category: ErrorCategory, failure: unknown): string {
  const text = rawText(failure).trim();
  if (isAllowListed(text)) return text;
  const rewrite = rewriteKnownError(category, text);
  noteToLog(
    `[MURN Interface] ${category} error shown in plain words; it was: ${redactForLog(text === '' ? '(empty)' : text)}`,
  );
  return rewrite ?? FALLBACK_SENTENCES[category];
}

/** For an error text kept without its category: guesses the category from its words. */
export function plainWordsGuessed(text: string): string {
  if (isAllowListed(text)) return text;
  let category: ErrorCategory = 'send';
  if (/\/architect\/plan|\bplan\b/i.test(text)) category = 'plan';
  else if (/\/executor\/|\bbuild\b|receipt|signing key|signer file/i.test(text)) category = 'build';
  return rewriteKnownError(category, text) ?? FALLBACK_SENTENCES[category];
}

/** The founder's wording of a receipt check's plan-binding detail. */
export function planBindingWording(detail: string): string {
  if (detail.startsWith('This receipt does not name a plan.')) return PLAN_BINDING_WORDING.noPlanNamed;
  if (detail.startsWith('This receipt records no plan hash')) return PLAN_BINDING_WORDING.noPlanHash;
  const m = /^The plan \S+( is unchanged since this receipt was made\.| has changed since this receipt was made\.| is no longer on disk\.| could not be read)/.exec(
    detail,
  );
  if (m) {
    if (m[1].startsWith(' is unchanged')) return PLAN_BINDING_WORDING.planUnchanged;
    if (m[1].startsWith(' has changed')) return PLAN_BINDING_WORDING.planChanged;
    if (m[1].startsWith(' is no longer')) return PLAN_BINDING_WORDING.planGone;
    return PLAN_BINDING_WORDING.planUnreadable;
  }
  if (isAllowListed(detail)) return detail;
  return PLAN_BINDING_WORDING.noWay;
}

/** Any failure as text, redacted; not trimmed. */
export function plainErrorText(failure: unknown): string {
  return redactForLog(rawText(failure));
}

const REDACTIONS: ReadonlyArray<[RegExp, string]> = [
  [/\b(?:sk|rk|pk)[-_](?:ant-|live_|test_|proj-)?[\w-]{8,}/g, '[removed]'],
  [/AIza[\w-]{16,}/g, '[removed]'],
  [/gsk_[A-Za-z0-9]{16,}/g, '[removed]'],
  [/xox[abprs]-[A-Za-z0-9-]{8,}/g, '[removed]'],
  [/gh[pousr]_[A-Za-z0-9]{16,}/g, '[removed]'],
  [/glpat-[\w-]{16,}/g, '[removed]'],
  [/bearer\s+\S+/gi, 'Bearer [removed]'],
  [/(api_key|api-key|apikey|token|secret|password)(["'\s:=]+)\S+/gi, '$1$2[removed]'],
];

/** Removes key-shaped and secret-looking values from a text before it is logged. */
export function redactForLog(text: string): string {
  let out = text;
  for (const [re, by] of REDACTIONS) out = out.replace(re, by);
  out = out.replace(/\b[\w-]{32,}\b/g, (run) => (/\d/.test(run) && /[A-Za-z]/.test(run) ? '[removed]' : run));
  return out.slice(0, 600);
}

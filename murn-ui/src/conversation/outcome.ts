// The one line a finished build leaves in its thread, and the sentences it is
// made of: the page check, the record warnings and the findings.

import type { VerificationResult } from '../native/types';
import { nameTheAi } from '../native/models';
import { plainWords } from '../plain/plainWords';
import { NO_CHANGE_LINE, NOTE_SAVED_ON_ITS_OWN } from './replies';
import type { Blueprint, BuildResult, ReportedFinding } from './types';

const PAGE_CHECKS: ReadonlyArray<[string, string, string]> = [
  ['passed', 'Page check: MURN opened the page after this build and no script error occurred.', 'Your page opens without errors.'],
  [
    'failed',
    'Page check: the page already had a script error before this build, so this build did not cause it and was saved.',
    '⚠️ Your page already had an error before this change, and the change was saved.',
  ],
  [
    'failed',
    'Page check: the page had a script error after this build. It could not be opened before the build, so whether this build caused it is not known.',
    "⚠️ Your page has an error after this change. I couldn't open it before the change, so I can't tell whether this change caused it.",
  ],
  [
    'failed',
    'Page check: the page did not exist before this build and had a script error after it. There was nothing to put back, so the build was saved.',
    "⚠️ Your page has an error after this change: the page stopped with an error while it was loading. It's a new page, so there was nothing to put back, and the change is still in your files.",
  ],
  [
    'undetermined',
    'Page check: the page could not be opened after this build, so it was not checked.',
    "⚠️ I couldn't open your page after this change, so I didn't check it.",
  ],
  [
    'undetermined',
    'Page check: the page asked for something outside the project, or ran code its own files do not contain, so it was not judged.',
    "⚠️ I couldn't judge your page after this change, because it asks for something outside your project or runs code its own files don't contain.",
  ],
];

export const PAGE_OPENS = 'Your page opens without errors.';

export function pageCheckSentence(tests: BuildResult['test_results']): string | null {
  if (!tests) return null;
  const hit = PAGE_CHECKS.find(([status, output]) => tests.status === status && tests.output === output);
  return hit ? hit[2] : null;
}

export const NOTHING_CHANGED_PHRASES = [
  'None of your files were changed',
  'nothing actually changed',
  'I stopped before building',
  "so I didn't build",
  "I can't read files here because this project's folder",
  'nothing was written',
  'Nothing was written',
  'stopped before writing',
  'I changed nothing',
  'This build changed nothing',
  'The build changed nothing',
  'so this build changed nothing',
  'MURN wrote nothing',
  'MURN wrote none of your files',
  'so it changed nothing',
  'MURN made no change',
];
export const CHANGED_PHRASES = [
  'wrote this change to your files',
  'Your files hold the change',
  'The change is still in your files',
  'Your page broke with this change',
];

export const saysNothingChanged = (text: string) =>
  NOTHING_CHANGED_PHRASES.some((p) => text.includes(p)) && !CHANGED_PHRASES.some((p) => text.includes(p));

const SECRET_KINDS: Record<string, string> = {
  aws_access_key: 'an AWS access key',
  anthropic_api_key: 'an Anthropic API key',
  openai_api_key: 'an OpenAI API key',
  stripe_live_secret_key: 'a Stripe live secret key',
  github_access_token: 'a GitHub access token',
  private_key: 'a private key',
};

/** One finding as a line; its detail fields are read where the finding keeps them. */
export function findingLine(f: ReportedFinding): string {
  const d = (f.detail && typeof f.detail === 'object' ? (f.detail as ReportedFinding) : f) as ReportedFinding;
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const path = str(d.path ?? f.path);
  const roleText = str(d.role).trim();
  const role = roleText === '' ? 'one of your decided colours' : `your ${roleText}`;
  switch (str(d.finding ?? f.finding)) {
    case 'colour_near_miss':
      return `ℹ️ A colour in ${path} is close to ${role} but not the same. The code uses ${str(d.found)}; you decided on ${str(d.decided)}. If that was not on purpose, ask for ${role} to be used.`;
    case 'secret':
      return `⚠️ I found what looks like ${SECRET_KINDS[str(d.kind)] ?? 'a secret'} in ${path}.`;
    case 'colour_not_checked': {
      const r = (d.reason && typeof d.reason === 'object' ? d.reason : {}) as { why?: unknown; count?: unknown };
      const reason =
        r.why === 'decisions_unreadable'
          ? r.count === 1
            ? "I couldn't read one of your saved decisions"
            : `I couldn't read ${String(r.count)} of your saved decisions`
          : "I couldn't read your saved decisions";
      return `⚠️ I didn't check this build's colours against your decisions: ${reason}.`;
    }
    case 'colour_uncheckable': {
      const value = str(d.value);
      return value.trim() === ''
        ? `⚠️ I didn't check colours against ${role}, because your decision gives no colour for it.`
        : `⚠️ I didn't check colours against ${role}, because it's written as "${value}", which I can't read as a colour.`;
    }
    default:
      return path.trim() !== ''
        ? `ℹ️ I noted something in ${path} that this version can't describe.`
        : "ℹ️ I noted something about this build that this version can't describe.";
  }
}

export const RECORD_NOT_SAVED =
  "Your change was saved to your project's history, but I couldn't save my record of this build there.";

/** The id of the build's signed record, or null when there is none to check. */
export const receiptIdOf = (result: BuildResult): string | null =>
  typeof result.receipt?.id === 'string' && result.receipt.id !== '' ? result.receipt.id : null;

export const NO_RECORD = "There's no record of this build, so there's nothing to check.";

const committed = (result: BuildResult) => typeof result.git_commit === 'string' && result.git_commit.trim() !== '';

/** What the card says in place of the record check when the build left no record. */
export const missingRecordLine = (result: BuildResult): string => (committed(result) ? RECORD_NOT_SAVED : NO_RECORD);

/** The record warnings; `verification` is null when the build left no record to check. */
export function recordWarnings(
  verification: VerificationResult | null,
  result: BuildResult,
  provider: string,
  model: string,
): string[] {
  const out: string[] = [];
  if (verification === null) {
    // Nothing was checked: the record was never written, which the note below says.
  } else if (verification.outcome === 'signer_not_held') {
    out.push("This build's record comes from another computer, so there's no way to check it on this computer.");
  } else if (verification.outcome !== 'verified') {
    out.push(
      "⚠️ This build's record failed its check." + (verification.error ? ' ' + plainWords('buildCheck', verification.error) : ''),
    );
  }
  const error = typeof result.error === 'string' ? result.error : '';
  if (error !== '') out.push('ℹ️ ' + nameTheAi(error, provider, model));
  if (verification === null && committed(result) && !error.includes(RECORD_NOT_SAVED)) out.push('ℹ️ ' + RECORD_NOT_SAVED);
  const pic = result.receipt?.plan_in_commit;
  if (pic === 'not_in_commit') out.push("⚠️ The plan wasn't saved with this build.");
  else if (pic && typeof pic === 'object') out.push("There's no way to tell whether the plan was saved with this build.");
  for (const f of result.findings ?? []) out.push(findingLine(f));
  return out;
}

const normalisePath = (p: string) => p.replace(/\\/g, '/').replace(/^\.\//, '').toLowerCase();

export function doneSentence(plan: Blueprint | null, written: readonly string[]): string {
  if (!plan) return "Done, I've made the change.";
  const named = new Set(
    (plan.steps ?? []).flatMap((s) => [...(s.files_to_create ?? []), ...(s.files_to_modify ?? [])]).map(normalisePath),
  );
  const hit = written.some((w) => named.has(normalisePath(w)));
  if (!hit) return "Done, but the files I changed aren't the ones the plan named. The Preview panel lists them.";
  const line = (plan.done_line ?? '').replace(/\s+/g, ' ').trim().replace(/[.!;:,\s]+$/, '');
  return `Done, ${line !== '' ? line : "I've made the change"}.`;
}

export type NoteOutcome = { kind: 'recorded'; history: string } | { kind: 'failed' } | { kind: 'none' };

export const NOTE_FAILED = "I couldn't save my note about a choice in this build, so nothing was saved.";
export const STOPPED_BUT_FINISHED =
  'You pressed Stop, but I had already started changing your files, so I finished the build and saved it.';

export function outcomeLine(a: {
  plan: Blueprint | null;
  result: BuildResult;
  warnings: string[];
  note: NoteOutcome;
  stoppedMeanwhile: boolean;
}): string {
  const written = a.result.files_written ?? [];
  const page = pageCheckSentence(a.result.test_results);
  const clean = page === PAGE_OPENS;
  const paragraphs: string[] = [];
  if (written.length === 0) paragraphs.push(NO_CHANGE_LINE);
  else {
    const first = [doneSentence(a.plan, written)];
    if (committed(a.result)) first.push(clean ? 'Saved, and the page opens without errors.' : 'Saved.');
    else
      first.push(
        clean
          ? "The page opens without errors, but I can't find this build's save in your project's history."
          : "I can't find this build's save in your project's history.",
      );
    const n = Array.isArray(a.result.corrections) ? a.result.corrections.length : 0;
    if (n > 0) first.push(`I also fixed ${n} ${n === 1 ? 'thing' : 'things'} before saving.`);
    if (a.note.kind === 'recorded') {
      first.push('I also made a note of one choice I made.');
      if (a.note.history !== NOTE_SAVED_ON_ITS_OWN) first.push(a.note.history);
    }
    paragraphs.push(first.join(' '));
  }
  if (page && !clean) paragraphs.push(page);
  const warnings = [...a.warnings];
  if (a.note.kind === 'failed') warnings.push(NOTE_FAILED);
  for (const w of warnings) if (w.trim() !== '') paragraphs.push(w);
  let text = paragraphs.join('\n\n');
  if (a.stoppedMeanwhile) text += '\n\n' + STOPPED_BUT_FINISHED;
  return text;
}

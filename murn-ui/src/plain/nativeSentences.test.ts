// Every founder sentence the native side keeps must pass the allow-list, so
// that the interface shows it instead of a fallback.

import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { isAllowListed, rewriteKnownError } from './plainWords';
import { HISTORY_REASONS, TEMPLATES } from './sentences';

const HEADER = resolve(__dirname, '../../../murn-core/include/murn/sentences.h');

/** The string literals of a C++ source, adjacent literals joined, escapes read. */
function cppStringLiterals(source: string): string[] {
  const noComments = source.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/(^|[^"\\:])\/\/[^\n]*/g, '$1');
  const out: string[] = [];
  const literal = /(?:u8|u|U|L)?(?:R"([^()\\\s]{0,16})\(([\s\S]*?)\)\1"|"((?:[^"\\\n]|\\.)*)")/g;
  let last = -1;
  let m: RegExpExecArray | null;
  while ((m = literal.exec(noComments))) {
    const text = m[2] !== undefined ? m[2] : unescape(m[3]);
    const between = last >= 0 ? noComments.slice(last, m.index) : null;
    if (between !== null && /^\s*$/.test(between)) out[out.length - 1] += text;
    else out.push(text);
    last = literal.lastIndex;
  }
  return out;
}

function unescape(body: string): string {
  return body.replace(/\\(x[0-9a-fA-F]+|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|[0-7]{1,3}|.)/g, (_, e: string) => {
    switch (e[0]) {
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'x':
      case 'u':
      case 'U':
        return String.fromCodePoint(parseInt(e.slice(1), 16));
      default:
        return /^[0-7]+$/.test(e) ? String.fromCharCode(parseInt(e, 8)) : e;
    }
  });
}

const SLOT = /\{[^{}]*\}/g;
const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Values of the kinds the native side puts into its sentences.
const SAMPLES = ['index.html', 'OpenAI', 'Anthropic', 'DeepSeek', 'Google', 'OpenRouter', 'Groq', 'two', 'a minute'];

function filled(text: string): string[] {
  const slots = text.match(SLOT)?.length ?? 0;
  let out = [text];
  for (let i = 0; i < slots; i++) {
    out = out.flatMap((t) => SAMPLES.map((v) => t.replace(/\{[^{}]*\}/, v)));
  }
  return out;
}

/**
 * A whole sentence must pass with plain values in its slots, or be one the
 * interface rewrites; a piece that a sentence is built from at run time must
 * stand inside some template.
 */
function accepted(literal: string): boolean {
  const text = literal.trim();
  if (HISTORY_REASONS.includes(text)) return true;
  const whole = filled(text);
  if (whole.some((t) => isAllowListed(t) || rewriteKnownError('send', t) !== null)) return true;
  if (/[.!?:)]$/.test(text)) return false;
  const piece = new RegExp(text.split(SLOT).map(escape).join('.+?'));
  return TEMPLATES.some((t) => piece.test(t));
}

// Native texts that never reach the page as they are: the start-up alert's
// texts show only in a native dialog, and a failed browser start is worded by
// the fallback of its kind of action.
const NOT_SHOWN = new Set([
  'Could not open your browser: {}',
  "I couldn't finish starting.\nOpen MURN again.",
  'I started and then stopped.\nOpen MURN again. If it keeps stopping, copy the details.',
  "I started but didn't respond.\nOpen MURN again.",
  'My private key on this computer is gone.\nIf you restored this computer from a backup, restore your keyring too.',
  "The system keyring wouldn't give me my private key.\nRestart your computer and open MURN again.\nNothing was changed.",
]);

describe('NativeSentences, allow-list', () => {
  it('reads literals the way the compiler does', () => {
    expect(cppStringLiterals('a = "One " "two.\\n"; // "not this"\n/* "nor" */ b = R"(raw "x")";')).toEqual([
      'One two.\n',
      'raw "x"',
    ]);
  });

  it('knows every history reason of the native header', () => {
    if (!existsSync(HEADER)) return;
    const reasons = cppStringLiterals(readFileSync(HEADER, 'utf8')).filter((s) => HISTORY_REASONS.includes(s));
    expect(new Set(reasons)).toEqual(new Set(HISTORY_REASONS));
  });

  it('accepts every sentence of the native header', () => {
    if (!existsSync(HEADER)) return;
    const rejected = cppStringLiterals(readFileSync(HEADER, 'utf8'))
      .filter((s) => s.trim() !== '')
      .filter((s) => !NOT_SHOWN.has(s) && !accepted(s));
    expect(
      rejected,
      'native sentences missing from the allow-list: add each template to FIRST_BLOCK in src/plain/sentences.ts ' +
        '(with its twin naming the AI), or to NOT_SHOWN here when the page never receives it',
    ).toEqual([]);
  });
});

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import {
  isAllowListed,
  placeholderIsPlain,
  plainErrorText,
  plainWords,
  plainWordsGuessed,
  planBindingWording,
  redactForLog,
  rewriteKnownError,
  sentencesOf,
} from './plainWords';
import { FALLBACK_SENTENCES, FIRST_BLOCK, SECOND_BLOCK, TEMPLATES } from './sentences';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ ui_note: () => null });
});
afterEach(() => bridge.uninstall());

const notes = () => bridge.callsOf('ui_note').map((a) => a.message);

describe('AllowList, templates', () => {
  it('holds both blocks in full', () => {
    expect(FIRST_BLOCK).toHaveLength(385);
    expect(SECOND_BLOCK).toHaveLength(284);
    expect(TEMPLATES.filter((t) => t.includes('{}'))).toHaveLength(152);
    expect(new Set(TEMPLATES).size).toBe(TEMPLATES.length);
  });

  it('uses the Linux words, never the other platform', () => {
    for (const t of TEMPLATES) expect(t).not.toMatch(/\bMac\b|Finder|macOS|Keychain|⌘|\bCmd\b/);
    expect(isAllowListed("The file manager didn't open.")).toBe(true);
    expect(isAllowListed("There's no Groq key on this computer yet.")).toBe(true);
    expect(isAllowListed("There's no Groq key on this Mac yet.")).toBe(false);
  });

  it('passes every template with plain values in its slots', () => {
    for (const t of TEMPLATES) {
      expect(isAllowListed(t.split('{}').join('index.html')), t).toBe(true);
    }
  });
});

describe('AllowList, sentences', () => {
  it.each([
    ["I couldn't put index.html back.", true],
    ["I couldn't put /Users/ann/site/index.html back.", false],
    ["I couldn't put /home/ann/site/index.html back.", false],
    ...['/root/site', '/srv/www', '/var/lib/site', '/usr/local/site', '/mnt/disk/site', '/media/usb/site', '/snap/x/site',
      '/run/user/1000', '/opt/site', '/lib64/x', '/boot/efi', '/dev/shm', '/proc/self', '/sys/fs', '/bin/x', '/sbin/x', '/lib/x', '/etc/x'].map(
      (folder) => [`I couldn't put ${folder}/index.html back.`, false] as [string, boolean],
    ),
    ['Try again.', true],
    ['Try again later.', false],
    ["Anthropic didn't accept your key.", true],
    ["Claude didn't accept your key.", false],
    ["MURN could not put index.html back.", true],
    ['', false],
    ['   \n  ', false],
  ])('%j allowed: %s', (text, allowed) => {
    expect(isAllowListed(text)).toBe(allowed);
  });

  it('splits at line feeds and after end marks followed by white space', () => {
    expect(sentencesOf('One. Two!\n  Three?  Four')).toEqual(['One.', 'Two!', 'Three?', 'Four']);
    expect(sentencesOf('index.html is here.')).toEqual(['index.html is here.']);
  });

  it('needs every line of a text to pass', () => {
    const two = "Try again.\nI couldn't put index.html back.";
    expect(isAllowListed(two)).toBe(true);
    expect(isAllowListed(two + '\n/Users/ann/site/index.html')).toBe(false);
  });
});

describe('AllowList, placeholder values', () => {
  it.each([
    ['index.html', true],
    ['pages/about/index.html', true],
    ['index.html, style.css and app.js', true],
    ['a'.repeat(120), true],
    ['a'.repeat(121), false],
    ['plain: words', false],
    ['a = b', false],
    ['the daemon', false],
    ['daemon.log', false],
    ['127.0.0.1', false],
    ['HTTP 500', false],
    ['~/site', false],
    ['a panic here', false],
    ['connection refused', false],
    ['a — b', false],
    ['null', false],
  ])('%j plain: %s', (value, plain) => {
    expect(placeholderIsPlain(value)).toBe(plain);
  });
});

describe('PlainWords, fallback and logging', () => {
  it('shows an allowed text unchanged and logs nothing', () => {
    expect(plainWords('build', "  I couldn't put index.html back.  ")).toBe("I couldn't put index.html back.");
    expect(notes()).toEqual([]);
  });

  it('replaces a technical text by the fallback and logs it', () => {
    expect(plainWords('send', 'Daemon returned HTTP 500 for /chat/send')).toBe(FALLBACK_SENTENCES.send);
    expect(notes()).toEqual([
      '[MURN Interface] send error shown in plain words; it was: Daemon returned HTTP 500 for /chat/send',
    ]);
  });

  it('words an empty failure with the fallback and logs "(empty)"', () => {
    expect(plainWords('founder', undefined)).toBe(FALLBACK_SENTENCES.founder);
    expect(plainWords('key', new Error('   '))).toBe(FALLBACK_SENTENCES.key);
    expect(notes()).toEqual([
      '[MURN Interface] founder error shown in plain words; it was: (empty)',
      '[MURN Interface] key error shown in plain words; it was: (empty)',
    ]);
  });

  it('logs the replaced text redacted', () => {
    plainWords('key', 'failed to store key for openai: sk-proj-abcdefghijklmnop1234');
    expect(notes()[0]).toContain('[removed]');
    expect(notes()[0]).not.toContain('abcdefghijklmnop1234');
  });

  it('takes the text of an error object', () => {
    expect(plainWords('build', new Error("I couldn't put index.html back."))).toBe("I couldn't put index.html back.");
  });

  it('ignores a failing log call', () => {
    bridge.fail('ui_note', 'no');
    expect(plainWords('plan', 'Task join error: x')).toBe(FALLBACK_SENTENCES.plan);
  });
});

describe('PlainWords, rewrites', () => {
  it.each([
    [
      'key',
      "There's no anthropic key on this computer yet. Add one in Settings → API Keys. (no key found for provider 'anthropic')",
      "There's no Anthropic key on this computer yet. Add one in Settings → API Keys.",
    ],
    ['send', 'No API key stored for acme. Add one in Settings → API Keys.', "There's no acme key on this computer yet. Add one in Settings → API Keys."],
    ['build', "MURN cannot find this project's folder: /x", "This project's folder is missing. It may have been moved, renamed or deleted since you opened it. Nothing was written. Find the folder and open it again."],
    ['send', "Model 'x' is not available for openai", 'This model is not available. Pick another model, then try again.'],
    ['build', "Unknown provider 'x'", 'This model is not available, so the build did not run. Pick another model, then try again.'],
    ['key', "Unknown provider 'x'", null],
    ['plan', 'OpenAI returned an error (HTTP 500): x', 'The AI service returned an error, so no plan was made. Try again in a moment.'],
    ['microphone', 'HTTP error communicating with Groq', 'The AI service returned an error, so there\'s no text from your recording. Try recording again.'],
    ['buildCheck', 'Signature verification failed: bad', "It doesn't match what I recorded at the build, so it may have changed since."],
    ['buildCheck', 'Signature is 12 bytes', "It doesn't match what I recorded at the build, so it may have changed since."],
    ['decisions', 'anything', null],
  ] as const)('%s %j', (category, text, expected) => {
    expect(rewriteKnownError(category, text)).toBe(expected);
  });

  it('tells builds that changed nothing apart', () => {
    const nothing = "x. None of your files were changed, and nothing was saved to your project's history.";
    expect(rewriteKnownError('build', 'Daemon returned an error (HTTP 502) ' + nothing)).toMatch(/^The AI service returned an error, so the build got no answer\. None/);
    expect(rewriteKnownError('build', 'weird ' + nothing)).toMatch(/^Something went wrong before the build changed anything\./);
  });

  it('guesses the category of a kept error text', () => {
    expect(plainWordsGuessed('Failed to reach /architect/plan')).toBe(FALLBACK_SENTENCES.plan);
    expect(plainWordsGuessed('the build broke')).toBe(FALLBACK_SENTENCES.build);
    expect(plainWordsGuessed('socket closed')).toBe(FALLBACK_SENTENCES.send);
    expect(plainWordsGuessed('Try again.')).toBe('Try again.');
    expect(notes()).toEqual([]);
  });
});

describe('PlainWords, plan binding', () => {
  it.each([
    ['This receipt does not name a plan.', "This build's record does not name a plan."],
    ['The plan abc is unchanged since this receipt was made.', "The plan is unchanged since this build's record was made."],
    ['The plan abc has changed since this receipt was made.', "The plan has changed since this build's record was made."],
    ['The plan abc is no longer on disk.', "The plan is no longer on this computer, so there's no way to check it."],
    ['The plan abc could not be read: EACCES', "I couldn't open the plan, so I can't check it."],
    ['Try again.', 'Try again.'],
    ['weird', "There's no way to check the plan."],
  ])('%j', (detail, wording) => {
    expect(planBindingWording(detail)).toBe(wording);
  });
});

describe('PlainWords, redaction', () => {
  it('removes keys, bearer values and passwords', () => {
    const out = redactForLog(
      'Authorization: Bearer abc.def password: hunter2 run ' + 'a1'.repeat(16) + ' key AIza' + 'x'.repeat(20),
    );
    expect(out).toBe('Authorization: Bearer [removed] password: [removed] run [removed] key [removed]');
  });

  it.each([
    'sk-ant-api03-abcdefgh',
    'sk_live_abcdefgh12',
    'gsk_abcdefghijklmnop',
    'xoxb-12345678',
    'ghp_abcdefghijklmnop',
    'glpat-abcdefghijklmnop',
  ])('removes %s', (key) => {
    expect(redactForLog(`x ${key} y`)).toBe('x [removed] y');
  });

  it('keeps long runs without a digit and cuts to 600 characters', () => {
    const letters = 'a'.repeat(40);
    expect(redactForLog(letters)).toBe(letters);
    expect(redactForLog('word '.repeat(200))).toHaveLength(600);
  });

  it('gives the redacted text of any failure, untrimmed', () => {
    expect(plainErrorText(' Bearer x ')).toBe(' Bearer [removed] ');
    expect(plainErrorText(null)).toBe('');
    expect(plainErrorText(42)).toBe('42');
  });
});

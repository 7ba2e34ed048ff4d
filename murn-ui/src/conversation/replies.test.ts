import { describe, expect, it } from 'vitest';
import {
  applyClosingRule,
  buildBlock,
  classifyReply,
  cleanUpContent,
  decisionHistorySentence,
  noteOrChangeHistorySentence,
  findOpenOffer,
  NO_DECISION_WAITING,
  nodeIdFor,
  NOT_SAVED_LINE,
  OFFER_TOO_LONG,
  parseBlock,
  passesAcknowledgement,
  passesGoAhead,
  passesPlainYes,
  passesYes,
  WAS_THAT_A_YES,
} from './replies';
import type { Message } from './types';

const block = buildBlock('Use Inter for headings', 'Headings use Inter.', 'It reads well.');
const offerText = block.ok ? block.text : '';
const offered: Message[] = [
  { role: 'user', content: 'Which font?' },
  { role: 'assistant', content: 'Inter fits.' },
  { role: 'assistant', content: offerText },
];

describe('reply rules', () => {
  // [reply, plain yes, yes, acknowledgement]
  const table: Array<[string, boolean, boolean, boolean]> = [
    ['yes', true, true, false],
    ['Yes please!', true, true, false],
    ['ja bitte', true, true, false],
    ['ok', true, true, false],
    ['yes, save it exactly as written', true, true, false],
    ['y', false, true, false],
    ['sure thing', false, true, false],
    ['yes, and make the title shorter', false, true, false],
    ['yes?', false, false, false],
    ['yes, but shorter', false, false, false],
    ['no', false, false, false],
    ['not yet', false, false, false],
    ['yesterday', false, false, false],
    ['correct it', false, false, false],
    ['ok thanks', false, false, true],
    ['ok 👍', false, false, true],
    ['cool', false, false, true],
    ['👍', false, false, true],
    ['yes 👍', true, true, false],
  ];
  it.each(table)('%s', (reply, plain, yes, ack) => {
    expect([passesPlainYes(reply), passesYes(reply), passesAcknowledgement(reply)]).toEqual([plain, yes, ack]);
  });

  it.each([
    ['yes', true],
    ['ok, build it', true],
    ['go ahead please', true],
    ['yes?', false],
    ['yes, but change the colour', false],
    ['thank you', false],
    ['yes thank you', true],
    ['yes you', false],
    ['ok', false],
  ])('go-ahead %s', (reply, ok) => expect(passesGoAhead(reply)).toBe(ok));
});

describe('decision block', () => {
  it('folds white space, refuses hidden characters and long titles', () => {
    const folded = buildBlock('Use\nInter', 'a', 'b');
    expect(folded.ok && folded.title).toBe('Use Inter');
    expect(buildBlock('x\u200by', 'a', 'b')).toEqual({ ok: false, reason: 'unshowable' });
    expect(buildBlock('t'.repeat(101), 'a', 'b')).toEqual({ ok: false, reason: 'too_long' });
    expect(buildBlock('t'.repeat(100), 'a', 'b').ok).toBe(true);
    expect(buildBlock('  ', 'a', 'b')).toEqual({ ok: false, reason: 'empty' });
  });

  it('parses only a block it would build itself', () => {
    expect(parseBlock(offerText)).toEqual({ title: 'Use Inter for headings', decision: 'Headings use Inter.', rationale: 'It reads well.' });
    expect(parseBlock(offerText.replace('Inter for', 'Inter  for'))).toBeNull();
  });

  it('makes the node id from the date and the slug', () => {
    const day = new Date('2026-12-14T10:00:00Z');
    expect(nodeIdFor('Use Inter for headings', day)).toBe('decision_2026-12-14_use-inter-for-headings');
    expect(nodeIdFor('日本語', day)).toBe('decision_2026-12-14_');
  });
});

describe('offers and replies', () => {
  it('classifies replies only while an offer is open', () => {
    expect(classifyReply(offered, 'yes')).toBe('yes');
    expect(classifyReply(offered, 'ok thanks')).toBe('ask');
    expect(classifyReply([...offered, { role: 'user', content: 'ok thanks' }, { role: 'assistant', content: WAS_THAT_A_YES }], 'cool')).toBe(
      'closeQuietly',
    );
    expect(classifyReply(offered, 'what about Roboto')).toBe('close');
    expect(classifyReply(offered.slice(0, 2), 'yes')).toBeNull();
    expect(findOpenOffer([...offered, { role: 'assistant', content: NOT_SAVED_LINE }])).toBeNull();
  });

  it('closes an open offer, and answers a yes with no offer after a closing line', () => {
    const closed = applyClosingRule(offered, [...offered, { role: 'user', content: 'other' }], 'other');
    expect(closed[closed.length - 1].content).toBe(NOT_SAVED_LINE);
    const after: Message[] = [{ role: 'assistant', content: OFFER_TOO_LONG }];
    const next = applyClosingRule(after, [...after, { role: 'user', content: 'yes' }], 'yes');
    expect(next[next.length - 1].content).toBe(NO_DECISION_WAITING);
  });

  it("cleans the AI's own rendering of the offer out of its answer", () => {
    const content = [
      'Happy to help with your page.',
      '',
      '**Decision to save**',
      'Use Inter for headings',
      'Reply yes to save it.',
      '',
      'Title: Use Inter',
      'Anything else?',
    ].join('\n');
    expect(cleanUpContent(content, { title: 'Use Inter for headings', decision: 'Headings use Inter.', rationale: 'It reads well.' })).toBe(
      'Happy to help with your page.\n\nAnything else?',
    );
  });

  it('tells the founder where a saved decision went', () => {
    expect(decisionHistorySentence({ saved: true, commit: 'abc', code: null, reason: null })).toBe("It's in your project's history too.");
    expect(decisionHistorySentence(null)).toBe("It's kept on this computer, but there's no telling whether it's in your project's history.");
    expect(decisionHistorySentence({ saved: false, commit: null, code: 'locked', reason: 'a secret reason' })).toBe(
      "It's kept on this computer, but it isn't in your project's history, because something went wrong while saving it.",
    );
  });

  it('names a save that did not read back and stayed in the history, and says what to do with it', () => {
    const reason = "what your history held afterwards wasn't exactly this file";
    const left = { saved: false, commit: '0123456789abcdef', code: 'unconfirmed', reason };
    const advice = " A save that may not match it stays in your history: look at save 0123456 with a git tool, and undo it there if it's wrong.";
    expect(decisionHistorySentence(left)).toBe(`It's kept on this computer, but it may not be in your project's history, because ${reason}.${advice}`);
    expect(noteOrChangeHistorySentence('note', left)).toBe(
      `My note is kept on this computer, but there's no proof it reached your project's history, because ${reason}.${advice}`,
    );
    // Taken back out of the history: nothing is left to look at.
    expect(decisionHistorySentence({ ...left, commit: null })).toBe(
      `It's kept on this computer, but it may not be in your project's history, because ${reason}.`,
    );
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { sessionRename } from '../native/commands';
import { ConversationEngine } from './engine';
import { SAVE_TIME_LIMIT_MS } from './saveQueue';
import { COMPACTED_MARK, CONTINUING, historyWindow } from './history';
import { enqueue, queueSnapshot, resetQueuesForTests } from './jobQueue';
import { buildBlock } from './replies';
import type { Message } from './types';

const PLAN = {
  id: 'bp-1',
  title: 'Contact form',
  summary: "I'll add a contact form.",
  done_line: 'the form sends!',
  request: 'Add a form',
  steps: [{ order: 1, title: 'Add', files_to_create: [], files_to_modify: ['index.html'] }],
  decision: null,
};
const RESULT = {
  files_written: ['index.html'],
  test_results: {
    status: 'passed',
    passed: 0,
    failed: 0,
    output: 'Page check: MURN opened the page after this build and no script error occurred.',
  },
  git_commit: 'c0ffee',
  receipt: { id: 'r-1', plan_in_commit: 'in_commit' },
  error: null,
  corrections: null,
  repo_notice: null,
};
const VERIFIED = { receipt_id: 'r-1', outcome: 'verified', error: null, plan_binding: { binding: 'matches', detail: 'ok' } };

let bridge: FakeBridge;
const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 30; i++) await Promise.resolve();
};
const last = (e: ConversationEngine) => e.getView().messages[e.getView().messages.length - 1];
const contents = (e: ConversationEngine) => e.getView().messages.map((m) => m.content);

async function started(): Promise<ConversationEngine> {
  const e = new ConversationEngine('p1', '/home/ann/site');
  await e.start();
  return e;
}

beforeEach(() => {
  resetQueuesForTests();
  localStorage.clear();
  bridge = installFakeBridge({
    keychain_list: () => ['openai'],
    session_list: () => [],
    session_save: (a) => ({ session_id: a.sessionId, status: 'saved' }),
    ui_note: () => null,
    verify_receipt: () => VERIFIED,
    plan_key_to_reveal: () => null,
    plan_build_check: () => null,
  });
});
afterEach(() => bridge.uninstall());

describe('chat turns', () => {
  it('sends the window, writes the answer with its looked-at line and saves with the automatic title', async () => {
    bridge.on('chat_send', () => ({ content: 'It has a form.', provider: 'openai', files_read: ['index.html', 'app.js'] }));
    const e = await started();
    expect(e.send('What is on my page?')).toBe(true);
    await flush();
    const sent = bridge.callsOf('chat_send')[0];
    expect(sent).toMatchObject({ provider: 'openai', model: 'gpt-5.5', message: 'What is on my page?', history: [], projectId: 'p1' });
    expect(last(e)).toMatchObject({ role: 'assistant', content: 'It has a form.', lookedAt: 'Looked at index.html, app.js' });
    const saves = bridge.callsOf('session_save');
    expect(saves[saves.length - 1].title).toBe('What is on my page?');
    expect(JSON.parse(String(saves[saves.length - 1].messagesJson))[1]).toMatchObject({ role: 'assistant', looked_at: 'Looked at index.html, app.js' });
  });

  it('drops an answer that arrives after Stop and marks the message stopped', async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge.on('chat_send', () => new Promise((r) => (answer = r)));
    const e = await started();
    e.send('Tell me a story');
    await flush();
    expect(e.getView().disabled).toBe(true);
    e.stop();
    answer({ content: 'Once upon a time', provider: 'openai' });
    await flush();
    expect(contents(e)).toEqual(['Tell me a story']);
    expect(e.getView().messages[0].sendStopped).toBe(true);
    expect(e.send('again')).toBe(true);
  });

  it('marks a message that got an error and shows the plain sentence', async () => {
    bridge.fail('chat_send', 'Daemon returned HTTP 502 for /chat/send');
    const e = await started();
    e.send('hello');
    await flush();
    expect(e.getView().messages[0].sendFailed).toBe(true);
    expect(last(e)).toMatchObject({
      isError: true,
      content: 'Something went wrong while sending your message, so it got no answer. Send it again in a moment.',
    });
  });
});

describe('plans and builds', () => {
  it('offers a plan, builds it on a typed yes and writes the outcome line', async () => {
    bridge.on('architect_plan', () => ({ blueprint: PLAN, error: null })).on('executor_run', () => RESULT);
    const e = await started();
    e.send('/plan Add a form');
    await flush();
    expect(last(e)).toMatchObject({ content: "I'll add a contact form. **Shall I build it?**", action: { kind: 'build', blueprintId: 'bp-1' } });
    e.send('yes');
    await flush();
    expect(bridge.callsOf('executor_run')[0]).toMatchObject({ blueprintId: 'bp-1', projectPath: '/home/ann/site', provider: 'openai' });
    expect(last(e).content).toBe('Done, the form sends. Saved, and the page opens without errors.');
    const cycle = e.getView().state.cycles[0];
    expect(cycle.result).toEqual(RESULT);
    expect(cycle.approval).toMatchObject({ text: 'yes', via: 'typed' });
    expect(e.getView().messages.some((m) => m.action)).toBe(false);
  });

  it('checks no record for a saved build whose record could not be written, and says so once', async () => {
    const recordNotSaved = "Your change was saved to your project's history, but I couldn't save my record of this build there.";
    bridge
      .on('architect_plan', () => ({ blueprint: PLAN, error: null }))
      .on('executor_run', () => ({ ...RESULT, receipt: null, error: recordNotSaved }));
    const e = await started();
    e.send('/plan Add a form');
    await flush();
    e.pressAction(last(e));
    await flush();
    expect(bridge.callsOf('verify_receipt')).toEqual([]);
    expect(last(e).content).toBe(`Done, the form sends. Saved, and the page opens without errors.\n\nℹ️ ${recordNotSaved}`);
  });

  it('keeps a second build waiting behind the first, and cancelling it closes no cycle', async () => {
    let finish: (v: unknown) => void = () => undefined;
    bridge.on('architect_plan', () => ({ blueprint: PLAN, error: null })).on('executor_run', () => new Promise((r) => (finish = r)));
    const e = await started();
    e.send('/plan Add a form');
    await flush();
    e.setThreadTitle('Forms');
    e.pressAction(last(e));
    await flush();
    e.startNewThread();
    e.send('/execute bp-1');
    await flush();
    const waiting = e.getView().waiting;
    expect(waiting?.text).toBe("I'll start this as soon as the build in \"Forms\" is done.");
    e.cancelWaiting(waiting!.jobId);
    await flush();
    expect(last(e)).toMatchObject({ content: 'Stopped. This build never started, so nothing was changed.', action: { kind: 'build' } });
    expect(e.getView().state.cycles).toEqual([]);
    finish(RESULT);
    await flush();
    expect(bridge.callsOf('executor_run')).toHaveLength(1);
  });

  it('lets a second thread press "Yes, build" while another thread builds, and keeps its own button waiting', async () => {
    let finish: (v: unknown) => void = () => undefined;
    bridge.on('architect_plan', () => ({ blueprint: PLAN, error: null })).on('executor_run', () => new Promise((r) => (finish = r)));
    const e = await started();
    e.send('/plan Add a form');
    await flush();
    e.setThreadTitle('Forms');
    e.pressAction(last(e));
    await flush();
    expect(e.getView().actionDisabled).toBe(true);
    const building = e.getView().threadId;
    e.startNewThread();
    e.send('/plan Add a form');
    await flush();
    expect(last(e).action).toMatchObject({ kind: 'build' });
    expect(e.getView().actionDisabled).toBe(false);
    e.pressAction(last(e));
    await flush();
    expect(e.getView().waiting?.text).toBe('I\'ll start this as soon as the build in "Forms" is done.');
    // Renamed in the sidebar while it builds, the other thread is named as it is now.
    e.setThreadTitle('Contact form', false, building);
    expect(e.getView().waiting?.text).toBe('I\'ll start this as soon as the build in "Contact form" is done.');
    finish(RESULT);
    await flush();
    expect(bridge.callsOf('executor_run')).toHaveLength(2);
  });

  it('tells the workspace of a build that ended with a result, not of one that failed', async () => {
    let results = 0;
    bridge.on('architect_plan', () => ({ blueprint: PLAN, error: null }));
    const e = new ConversationEngine('p1', '/home/ann/site', { onBuildResult: () => (results += 1) });
    await e.start();
    bridge.fail('executor_run', 'Stopped. Nothing was changed.');
    e.send('/plan Add a form');
    await flush();
    e.pressAction(last(e));
    await flush();
    expect(results).toBe(0);
    bridge.on('executor_run', () => RESULT);
    e.send('/execute bp-1');
    await flush();
    expect(results).toBe(1);
  });

  it.each([
    ['a stopped build', 'Stopped. Nothing was changed.'],
    [
      'a stopped build that added its signer file',
      'Stopped. Your files are as they were. I added only one file: a small file of my own that stays in your project for every build.',
    ],
    [
      'a build that changed nothing',
      "I changed nothing: the AI returned your files exactly as they already were, so nothing was saved to your project's history. If the change you asked for isn't in your project, build it again or ask for it in other words.",
    ],
  ])('sends a typed yes under %s to the chat instead of building again', async (_, failure) => {
    bridge
      .on('architect_plan', () => ({ blueprint: PLAN, error: null }))
      .fail('executor_run', failure)
      .on('chat_send', () => ({ content: 'Shall I try something else?', provider: 'openai' }));
    const e = await started();
    e.send('/plan Add a form');
    await flush();
    e.pressAction(last(e));
    await flush();
    expect(last(e).action).toMatchObject({ kind: 'build', blueprintId: 'bp-1' });
    e.send('yes');
    await flush();
    expect(bridge.callsOf('executor_run')).toHaveLength(1);
    expect(bridge.callsOf('chat_send')).toHaveLength(1);
    expect(last(e).content).toBe('Shall I try something else?');
  });

  it.each([
    ['/plan', '/plan ', 'hint'],
    ['/plan', '  /plan \n', 'hint'],
    ['/plan', '/plan', 'chat'],
    ['/planning day', '/planning day', 'chat'],
  ])('takes %j typed as %j as a %s', async (text, typed, kind) => {
    bridge.on('chat_send', () => ({ content: 'Sure.', provider: 'openai' }));
    const e = await started();
    expect(e.send(text, typed)).toBe(true);
    await flush();
    expect(bridge.callsOf('chat_send')).toHaveLength(kind === 'chat' ? 1 : 0);
    expect(bridge.callsOf('architect_plan')).toHaveLength(0);
    if (kind === 'hint') {
      expect(contents(e)).toEqual(['/plan', "Add what you'd like planned after /plan, for example: /plan a landing page with an email signup form."]);
    }
  });

  it('keeps a refusal that ends with the file path as written', async () => {
    const refusal =
      "I won't build in this project while a file in it holds what looks like an OpenAI API key. I couldn't remove the key from that file. This is a security risk: anyone who gets the file can use the key. Delete the file yourself, then build again.\n\nThe file is in your project folder:\n.murn/truth/blueprints/bp-1.json";
    bridge.on('architect_plan', () => ({ blueprint: PLAN, error: null })).on('plan_build_check', () => refusal);
    const e = await started();
    e.send('/plan Add a form');
    await flush();
    expect(last(e)).toMatchObject({ isError: true, content: refusal });
    const { plainWordsGuessed } = await import('../plain/plainWords');
    expect(plainWordsGuessed(refusal)).toBe(refusal);
    expect(plainWordsGuessed(refusal.replace('.murn/truth', '/etc/../truth'))).not.toBe(refusal);
  });
});

describe('decisions by reply', () => {
  const proposal = { title: 'Use Inter for headings', decision: 'Headings use Inter.', rationale: 'It reads well.' };

  it('saves the thread first, then the decision, and says where it went', async () => {
    bridge
      .on('chat_send', () => ({ content: 'Inter fits.', provider: 'openai', proposal }))
      .on('truth_create_decision', () => ({ id: 'd1', history: { saved: true, commit: 'abc', code: null, reason: null } }));
    const e = await started();
    e.send('Which font?');
    await flush();
    const block = buildBlock(proposal.title, proposal.decision, proposal.rationale);
    expect(last(e).content).toBe(block.ok && block.text);
    e.send('yes');
    await flush();
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'session_save' || c === 'truth_create_decision');
    expect(order.slice(-3)).toEqual(['session_save', 'truth_create_decision', 'session_save']);
    const draft = bridge.callsOf('truth_create_decision')[0].draft as Record<string, unknown>;
    expect(draft).toMatchObject({ title: proposal.title, status: 'active', author: 'MURN', confirmation: { reply: 'yes', via: 'reply' } });
    expect(last(e).content).toBe("Saved as your decision, word for word. It's in your project's history too.");
    expect(bridge.callsOf('chat_send')).toHaveLength(1);
  });

  it('applies the saves of one thread in the order they were made, even when the first is slow', async () => {
    // A stand-in for the service: each save lands when its call is answered; the last to land is kept.
    let stored: unknown[] = [];
    let first = true;
    bridge
      .on('chat_send', () => ({ content: 'Inter fits.', provider: 'openai', proposal }))
      .on('session_save', (a) => {
        const land = () => {
          stored = JSON.parse(String(a.messagesJson));
          return { session_id: a.sessionId, status: 'saved' };
        };
        const slow = first && JSON.parse(String(a.messagesJson)).length === 2;
        if (slow) first = false;
        return slow ? new Promise((r) => setTimeout(() => r(land()), 20)) : land();
      });
    const e = await started();
    e.send('Which font?');
    await new Promise((r) => setTimeout(r, 60));
    await flush();
    const block = buildBlock(proposal.title, proposal.decision, proposal.rationale);
    expect(last(e).content).toBe(block.ok && block.text);
    expect((stored[stored.length - 1] as { content: string }).content).toBe(block.ok && block.text);
  });

  it.each([
    ['a reply that is not a yes under an open offer', 'No, something else', 'Not saved. Just ask if you want it offered again.'],
    ['a yes after the offer was closed', 'yes', 'There is no decision waiting, so nothing was saved.'],
  ])('gives the closing line after %s the time of its change', async (_, reply, closing) => {
    let asked = 0;
    bridge.on('chat_send', () => (asked++ === 0 ? { content: 'Inter fits.', provider: 'openai', proposal } : { content: 'Okay.', provider: 'openai' }));
    const e = await started();
    e.send('Which font?');
    await flush();
    if (reply === 'yes') {
      e.send('No, something else');
      await flush();
    }
    e.send(reply);
    await flush();
    const messages = e.getView().messages;
    const at = messages.map((m) => m.content).lastIndexOf(closing);
    expect(at).toBeGreaterThan(0);
    expect(typeof messages[at].sentAt).toBe('string');
    expect(messages[at].sentAt).toBe(messages[at - 1].sentAt);
    const saved = JSON.parse(String(bridge.callsOf('session_save').at(-1)!.messagesJson)) as Array<Record<string, unknown>>;
    expect(saved.find((m) => m.content === closing)?.sent_at).toBe(messages[at].sentAt);
  });

  it('says so when the disk is full', async () => {
    const full = "This computer's disk is full, so nothing was saved. Free up some space, then try again.";
    bridge.on('chat_send', () => ({ content: '', provider: 'openai', proposal })).fail('truth_create_decision', full);
    const e = await started();
    e.send('Which font?');
    await flush();
    e.send('yes');
    await flush();
    expect(last(e).content).toBe(full + ' Just ask if you want it offered again.');
    const { plainWordsGuessed } = await import('../plain/plainWords');
    expect(plainWordsGuessed(full)).toBe(full);
  });

  it('passes a refusal of the service on, and asks once about an acknowledgement', async () => {
    bridge
      .on('chat_send', () => ({ content: '', provider: 'openai', proposal }))
      .fail('truth_create_decision', "Your reply wasn't a plain yes, so nothing was saved.");
    const e = await started();
    e.send('Which font?');
    await flush();
    e.send('ok thanks');
    expect(last(e).content).toBe('Was that a yes? Reply yes to save it.');
    e.send('yes');
    await flush();
    expect(last(e).content).toBe("Your reply wasn't a plain yes, so nothing was saved. Just ask if you want it offered again.");
  });
});

describe('Stop during a decision save', () => {
  const inter = { title: 'Use Inter for headings', decision: 'Headings use Inter.', rationale: 'It reads well.' };
  const lora = { title: 'Use Lora for body text', decision: 'Body text uses Lora.', rationale: 'It is calm.' };
  const saveFailed = "I couldn't save that decision, so nothing was saved. Just ask if you want it offered again.";

  /** Another thread's build holding the project's queue until `done` is called. */
  function buildRunning() {
    let done: () => void = () => undefined;
    void enqueue('p1', { id: 'b-other', threadId: 'other', kind: 'build', label: 'Other' }, () => new Promise<void>((r) => (done = r)));
    return () => done();
  }

  it('cancels a waiting save with its line, and the next offer keeps its own yes', async () => {
    const answers = [
      { content: 'Inter fits.', provider: 'openai', proposal: inter },
      { content: 'Then maybe this.', provider: 'openai', proposal: lora },
    ];
    bridge
      .on('chat_send', () => answers.shift())
      .on('truth_create_decision', () => ({ id: 'd1', history: { saved: true, commit: 'abc', code: null, reason: null } }));
    const e = await started();
    e.send('Which font?');
    await flush();
    const finishBuild = buildRunning();
    e.send('yes');
    await flush();
    expect(e.getView().disabled).toBe(true);
    expect(queueSnapshot('p1').waiting.map((j) => j.kind)).toEqual(['decision']);

    e.stop();
    expect(queueSnapshot('p1').waiting).toEqual([]);
    expect(last(e).content).toBe(saveFailed);
    expect(e.getView().messages.find((m) => m.content === 'yes')?.sendStopped).toBe(true);
    expect(e.getView().disabled).toBe(false);

    e.send('no wait, do not save it');
    await flush();
    finishBuild();
    await flush();
    expect(bridge.callsOf('truth_create_decision')).toEqual([]);
    const block = buildBlock(lora.title, lora.decision, lora.rationale);
    expect(last(e).content).toBe(block.ok && block.text);

    e.send('yes');
    await flush();
    const saves = bridge.callsOf('truth_create_decision');
    expect(saves.map((c) => (c.draft as { title: string }).title)).toEqual([lora.title]);
    expect(last(e).content).toBe("Saved as your decision, word for word. It's in your project's history too.");
    expect(bridge.callsOf('chat_send')).toHaveLength(2);
  });

  it('keeps the thread busy until a running save is done, then tells its outcome', async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge
      .on('chat_send', () => ({ content: '', provider: 'openai', proposal: inter }))
      .on('truth_create_decision', () => new Promise((r) => (answer = r)));
    const e = await started();
    e.send('Which font?');
    await flush();
    e.send('yes sure, and shorter next time');
    await flush();
    expect(bridge.callsOf('truth_create_decision')).toHaveLength(1);
    e.stop();
    expect(e.getView().disabled).toBe(true);
    expect(e.send('something else')).toBe(false);
    answer({ id: 'd1', history: { saved: true, commit: 'abc', code: null, reason: null } });
    await flush();
    expect(last(e).content).toBe("Saved as your decision, word for word. It's in your project's history too.");
    expect(e.getView().disabled).toBe(false);
    // The stopped reply does not go on to the AI.
    expect(bridge.callsOf('chat_send')).toHaveLength(1);
  });
});

describe('compaction', () => {
  it('asks the AI for nothing once Stop was pressed while the backup was being saved', async () => {
    bridge.on('chat_send', () => ({ content: 'Hello.', provider: 'openai' }));
    const e = await started();
    e.send('hi');
    await flush();
    let saved: (v: unknown) => void = () => undefined;
    bridge.on('session_save', () => new Promise((r) => (saved = r)));
    void e.compact();
    await flush();
    expect(e.getView().operation).toBe('compact');
    e.stop();
    saved({ session_id: 'snap', status: 'saved' });
    await flush();
    expect(bridge.callsOf('chat_send')).toHaveLength(1);
    expect(e.getView().operation).toBeNull();
  });
});

describe('history window', () => {
  const many = (n: number): Message[] =>
    Array.from({ length: n }, (_, i) => ({ role: i % 2 === 0 ? 'user' : 'assistant', content: `m${i}` }) as Message);

  it('starts at the first founder entry among the last 40', () => {
    const w = historyWindow(many(41));
    expect(w[0]).toEqual({ role: 'user', content: 'm2' });
    expect(w).toHaveLength(39);
  });

  it('keeps a compaction summary at the head once the founder writes again', () => {
    const summary: Message = { role: 'assistant', content: `## Recap\n\n${COMPACTED_MARK}` };
    const w = historyWindow([summary, ...many(60)]);
    expect(w[0]).toEqual({ role: 'user', content: CONTINUING });
    expect(w[1].content).toBe(summary.content);
    expect(w[2].role).toBe('user');
  });
});

describe('threads', () => {
  it('opens the newest saved thread and repairs an unanswered last message', async () => {
    bridge.on('session_list', () => [{ id: 't-old' }]).on('session_load', () => ({
      title: 'Old',
      provider: 'openai',
      model: 'gpt-5.5',
      messages: [
        { role: 'user', content: 'hi', sent_at: '2026-01-01T10:00:00Z' },
        { role: 'assistant', content: 'Could not connect to OpenAI. Please check your internet connection.' },
        { role: 'user', content: 'again?' },
      ],
    }));
    const e = await started();
    const v = e.getView();
    expect(v.threadId).toBe('t-old');
    expect(v.title).toBe('Old');
    expect(v.messages[1].legacyError).toBe(true);
    expect(v.messages[2].sendFailed).toBe(true);
  });

  // A stand-in for the service's thread titles: a save with an empty title keeps the stored one.
  function titleKeeper() {
    const titles = new Map<string, string>([['t-old', 'Named by me']]);
    bridge
      .on('session_save', (a) => {
        const title = String(a.title);
        if (title !== '' || !titles.has(String(a.sessionId))) titles.set(String(a.sessionId), title);
        return { session_id: a.sessionId, status: 'saved' };
      })
      .on('session_rename', (a) => {
        titles.set(String(a.sessionId), String(a.title));
        return { session_id: a.sessionId, status: 'renamed' };
      });
    return titles;
  }

  it.each([
    ['keeps the stored name of a thread whose answer lands while another is visible', null],
    ['keeps a name given in the sidebar while the thread was out of view', 'Renamed in the sidebar'],
  ])('%s', async (_, rename) => {
    let answer: (v: unknown) => void = () => undefined;
    bridge.on('session_list', () => [{ id: 't-old' }]).on('session_load', () => ({
      title: 'Named by me',
      provider: 'openai',
      model: 'gpt-5.5',
      messages: [{ role: 'user', content: 'hi' }, { role: 'assistant', content: 'hello' }],
    }));
    const titles = titleKeeper();
    bridge.on('chat_send', () => new Promise((r) => (answer = r)));
    const e = await started();
    e.send('more');
    await flush();
    e.startNewThread();
    if (rename) {
      // What the workspace does for a rename of a thread out of view.
      e.setThreadTitle(rename, false, 't-old');
      await sessionRename('p1', 't-old', rename);
    }
    answer({ content: 'late answer', provider: 'openai' });
    await flush();
    expect(bridge.callsOf('session_save').filter((s) => s.sessionId === 't-old').length).toBeGreaterThan(1);
    expect(titles.get('t-old')).toBe(rename ?? 'Named by me');
  });

  it('sends a name given to the visible thread with its later saves, also before its first message', async () => {
    const titles = titleKeeper();
    bridge.on('chat_send', () => ({ content: 'ok', provider: 'openai' }));
    const e = await started();
    e.setThreadTitle('My bakery site');
    e.send('Make the header blue');
    await flush();
    expect(titles.get(e.visibleThreadId)).toBe('My bakery site');
    e.setThreadTitle('Header work', false, e.visibleThreadId);
    e.send('and the footer');
    await flush();
    expect(titles.get(e.visibleThreadId)).toBe('Header work');
  });

  it('shows the save-failed line while the visible thread did not reach disk', async () => {
    bridge.on('session_save', () => {
      throw 'disk full';
    });
    bridge.on('chat_send', () => ({ content: 'ok', provider: 'openai' }));
    const e = await started();
    e.send('hello');
    await flush();
    expect(e.getView().saveFailed).toBe(true);
  });
});

describe('an interrupted build', () => {
  const PUT_BACK = 'The last build was interrupted before it finished, so I put back every file it had changed.';
  const COMMITTED =
    "The last build saved its change to your project's history before MURN closed, so the change stays in your files.";
  const note = (threadId: string | null, buildAgain = true) => ({
    sentence: buildAgain ? PUT_BACK : COMMITTED,
    thread_id: threadId,
    blueprint_id: 'bp-1',
    build_again: buildAgain,
  });
  // A thread whose plan bp-7 was offered and answered with `reply`, as a killed build leaves it.
  const offered = (reply: string) => ({
    title: 'Old',
    provider: 'openai',
    model: 'gpt-5.5',
    blueprint: { ...PLAN, id: 'bp-7' },
    messages: [
      { role: 'user', content: '/plan Add a form' },
      { role: 'assistant', content: "I'll add a form to your page. **Shall I build it?**" },
      { role: 'user', content: reply },
    ],
  });
  // Two threads: t-new is the newest, shown at the start; t-old is the one whose build was killed.
  const RECORDS: Record<string, unknown> = {
    't-new': { title: 'New', provider: 'openai', model: 'gpt-5.5', messages: [{ role: 'user', content: 'hi' }, { role: 'assistant', content: 'hello' }] },
    't-old': offered('yes'),
  };
  const twoThreads = () =>
    bridge.on('session_list', () => [{ id: 't-new' }, { id: 't-old' }]).on('session_load', (a) => {
      const record = RECORDS[String(a.sessionId)];
      if (!record) throw 'no such thread';
      return record;
    });
  const savesOf = (id: string) => bridge.callsOf('session_save').filter((c) => c.sessionId === id);
  const savedLast = (id: string) => JSON.parse(String(savesOf(id).at(-1)!.messagesJson)).at(-1);

  it.each([
    ['the newest thread', 't-new'],
    ['an older thread, out of view', 't-old'],
  ])('tells what was put back on its own thread when that is %s, with a way to build again there', async (_, own) => {
    twoThreads().on('restore_interrupted_build', () => note(own)).on('executor_run', () => RESULT);
    const e = await started();
    await flush();
    expect(e.visibleThreadId).toBe('t-new');
    expect(savedLast(own)).toMatchObject({ content: PUT_BACK });
    if (own !== 't-new') {
      expect(contents(e)).not.toContain(PUT_BACK);
      expect(savesOf('t-new')).toHaveLength(0);
      // Opened later from the sidebar: the line is there, last, once.
      await e.switchToThread(own);
      await flush();
    }
    expect(last(e)).toMatchObject({ content: PUT_BACK, action: { kind: 'build', blueprintId: 'bp-1' } });
    expect(contents(e).filter((c) => c === PUT_BACK)).toHaveLength(1);
    expect(contents(e)).not.toContain('The last build was interrupted before it finished.');
    e.pressAction(last(e));
    await flush();
    expect(bridge.callsOf('executor_run')[0]).toMatchObject({ blueprintId: 'bp-1', threadId: own });
  });

  it('tells a build saved before it ended on its own thread, with no way to build it twice', async () => {
    twoThreads().on('restore_interrupted_build', () => note('t-old', false));
    const e = await started();
    await flush();
    expect(savedLast('t-old').content).toBe(COMMITTED);
    await e.switchToThread('t-old');
    await flush();
    expect(last(e).content).toBe(COMMITTED);
    expect(last(e).action).toBeUndefined();
    expect(e.getView().messages.some((m) => m.action)).toBe(false);
  });

  it('tells it on the thread in view, with no button, when its own thread is gone', async () => {
    twoThreads().on('restore_interrupted_build', () => note('t-gone'));
    const e = await started();
    await flush();
    expect(last(e).content).toBe(PUT_BACK);
    expect(last(e).action).toBeUndefined();
    expect(savesOf('t-new').length).toBeGreaterThan(0);
  });

  it.each([
    ['a typed go-ahead under the plan offer', 'yes', false],
    ['a pressed "Yes, build"', 'Yes, build', false],
    ['a question under the plan offer', 'what would it cost?', true],
  ])('reads %s that a killed build left last as answered or not', async (_, reply, unanswered) => {
    bridge.on('session_list', () => [{ id: 't-old' }]).on('session_load', () => ({
      title: 'Old',
      provider: 'openai',
      model: 'gpt-5.5',
      messages: [
        { role: 'user', content: '/plan Add a form' },
        { role: 'assistant', content: "I'll add a form to your page. **Shall I build it?**" },
        { role: 'user', content: reply },
      ],
    }));
    const e = await started();
    expect(e.getView().messages[2].sendFailed === true).toBe(unanswered);
  });

  it.each([
    ['a typed go-ahead', 'yes', true],
    ['a pressed "Yes, build"', 'Yes, build', true],
    ['a question', 'what would it cost?', false],
  ])('after %s whose build never answered, says it was interrupted and offers to build again', async (_, reply, told) => {
    bridge
      .on('session_list', () => [{ id: 't-old' }])
      .on('session_load', () => offered(reply))
      .on('restore_interrupted_build', () => null)
      .on('executor_run', () => RESULT);
    const e = await started();
    if (!told) {
      expect(last(e).content).toBe(reply);
      return;
    }
    expect(last(e)).toMatchObject({ content: 'The last build was interrupted before it finished.', action: { kind: 'build', blueprintId: 'bp-7' } });
    expect(bridge.callsOf('session_save').at(-1)!.sessionId).toBe('t-old');
    e.pressAction(last(e));
    await flush();
    expect(bridge.callsOf('executor_run')[0]).toMatchObject({ blueprintId: 'bp-7' });
  });

  it('tells a build of an older thread that never answered when that thread is opened from the sidebar', async () => {
    twoThreads().on('restore_interrupted_build', () => null).on('executor_run', () => RESULT);
    const e = await started();
    await flush();
    expect(contents(e)).toEqual(['hi', 'hello']);
    await e.switchToThread('t-old');
    await flush();
    expect(last(e)).toMatchObject({ content: 'The last build was interrupted before it finished.', action: { kind: 'build', blueprintId: 'bp-7' } });
    expect(savedLast('t-old').content).toBe('The last build was interrupted before it finished.');
    // Told once: opening it again adds nothing.
    await e.switchToThread('t-new');
    await e.switchToThread('t-old');
    await flush();
    expect(contents(e).filter((c) => c === 'The last build was interrupted before it finished.')).toHaveLength(1);
    e.pressAction(last(e));
    await flush();
    expect(bridge.callsOf('executor_run')[0]).toMatchObject({ blueprintId: 'bp-7', threadId: 't-old' });
  });

  it.each([
    ['a build result', (n: unknown) => ({ ...RESULT, put_back: n }), 'Done, the form sends.'],
    ['a failed build', (n: unknown) => ({ failed: 'Stopped. Nothing was changed.', put_back: n }), 'Stopped. Nothing was changed.'],
  ])('puts the put-back line of %s right before its outcome line', async (_, answer, outcome) => {
    bridge.on('architect_plan', () => ({ blueprint: PLAN, error: null })).on('executor_run', () => answer(note(null)));
    const e = await started();
    e.send('/plan Add a form');
    await flush();
    e.pressAction(last(e));
    await flush();
    const shown = contents(e);
    expect(shown[shown.length - 2]).toBe(PUT_BACK);
    expect(shown[shown.length - 1].startsWith(outcome)).toBe(true);
  });

  it('puts the put-back line a build found for another thread on that thread, not before its own outcome', async () => {
    twoThreads()
      .on('restore_interrupted_build', () => null)
      .on('architect_plan', () => ({ blueprint: PLAN, error: null }))
      .on('executor_run', () => ({ ...RESULT, put_back: note('t-old') }));
    const e = await started();
    await flush();
    e.send('/plan Add a form');
    await flush();
    e.pressAction(last(e));
    await flush();
    expect(contents(e)).not.toContain(PUT_BACK);
    expect(last(e).content.startsWith('Done, the form sends.')).toBe(true);
    expect(savedLast('t-old').content).toBe(PUT_BACK);
    await e.switchToThread('t-old');
    expect(last(e)).toMatchObject({ content: PUT_BACK, action: { kind: 'build', blueprintId: 'bp-1' } });
  });
});

describe('saves', () => {
  it('gives up on a save that never answers, shows the save-failed line and sends the newest thread next', async () => {
    vi.useFakeTimers();
    try {
      const answers: Array<() => void> = [];
      bridge
        .on('session_save', (a) => new Promise((r) => answers.push(() => r({ session_id: a.sessionId, status: 'saved' }))))
        .on('chat_send', () => ({ content: 'It has a form.', provider: 'openai' }));
      const e = new ConversationEngine('p1', '/x');
      const ready = e.start();
      await vi.advanceTimersByTimeAsync(10);
      await ready;
      e.send('hello');
      await vi.advanceTimersByTimeAsync(10);
      expect(last(e).content).toBe('It has a form.');
      // The founder's message is on its way and never answered; the answer's save waits behind it.
      expect(bridge.callsOf('session_save')).toHaveLength(1);
      expect(e.getView().saveFailed).toBe(false);
      await vi.advanceTimersByTimeAsync(SAVE_TIME_LIMIT_MS);
      expect(e.getView().saveFailed).toBe(true);
      const sent = bridge.callsOf('session_save');
      expect(sent).toHaveLength(2);
      expect(JSON.parse(String(sent[1].messagesJson)).map((m: Message) => m.content)).toEqual(['hello', 'It has a form.']);
      answers[1]();
      await vi.advanceTimersByTimeAsync(0);
      expect(e.getView().saveFailed).toBe(false);
      // The stuck save lands at last, perhaps over the newer one: the thread is saved once more.
      answers[0]();
      await vi.advanceTimersByTimeAsync(0);
      const all = bridge.callsOf('session_save');
      expect(all).toHaveLength(3);
      expect(JSON.parse(String(all[2].messagesJson))).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('sends a burst of changes made while a save is on its way as one save of the newest thread', async () => {
    const answers: Array<() => void> = [];
    bridge.on('session_save', (a) => new Promise((r) => answers.push(() => r({ session_id: a.sessionId, status: 'saved' }))));
    const e = await started();
    e.send('/plan', '/plan ');
    e.send('/execute');
    await flush();
    expect(bridge.callsOf('session_save')).toHaveLength(1);
    answers[0]();
    await flush();
    const sent = bridge.callsOf('session_save');
    expect(sent).toHaveLength(2);
    expect(JSON.parse(String(sent[1].messagesJson))).toHaveLength(4);
  });
});

describe('slow answers', () => {
  it('says so after 45 seconds of a chat turn', async () => {
    vi.useFakeTimers();
    try {
      bridge.on('chat_send', () => new Promise(() => undefined));
      const e = new ConversationEngine('p1', '/x');
      const ready = e.start();
      await vi.advanceTimersByTimeAsync(10);
      await ready;
      e.send('hello');
      await vi.advanceTimersByTimeAsync(44_000);
      expect(e.getView().slowLine).toBeNull();
      await vi.advanceTimersByTimeAsync(2_000);
      expect(e.getView().slowLine).toBe('GPT-5.5 is taking longer than usual. You can keep waiting or press Stop.');
    } finally {
      vi.useRealTimers();
    }
  });
});

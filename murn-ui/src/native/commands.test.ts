import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { invokeCommand, listenToEvent } from './bridge';
import {
  chatSend,
  checkMessageForKey,
  createProjectDialog,
  executorRun,
  restoreInterruptedBuild,
  listProjects,
  sessionDelete,
  sessionList,
  sessionSave,
  tabIconPick,
  transcribeAudio,
  validateKeyVerdict,
  verifyReceipt,
} from './commands';
import { FALLBACK_SENTENCES } from '../plain/sentences';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ ui_note: () => null });
});
afterEach(() => bridge.uninstall());

describe('Bridge, calls', () => {
  it('sends the command name and arguments and passes the answer on', async () => {
    bridge.on('founder_get', () => ({ name: 'Ann', email: '', asked: true }));
    await expect(invokeCommand('founder_get')).resolves.toEqual({ name: 'Ann', email: '', asked: true });
    expect(bridge.calls).toEqual([{ cmd: 'founder_get', args: {} }]);
  });

  it('rejects with the failure text, also when the web view wraps it in an error', async () => {
    bridge.fail('keychain_list', 'failed to read provider registry: x');
    await expect(invokeCommand('keychain_list')).rejects.toBe('failed to read provider registry: x');
    bridge.on('founder_get', () => {
      throw new Error('boom');
    });
    await expect(invokeCommand('founder_get')).rejects.toBe('boom');
  });

  it('rejects when there is no bridge at all', async () => {
    bridge.uninstall();
    await expect(invokeCommand('founder_get')).rejects.toBeTypeOf('string');
  });
});

describe('Bridge, events', () => {
  it('delivers events the shell emits until the listener stops', async () => {
    const heard: unknown[] = [];
    const stop = await listenToEvent('menu://open-recent', (p) => heard.push(p));
    window.__murn!.emit('menu://open-recent', 'p-42');
    window.__murn!.emit('menu://new-project', null);
    stop();
    window.__murn!.emit('menu://open-recent', 'p-43');
    expect(heard).toEqual(['p-42']);
  });

  it('keeps delivering to other listeners when one throws', async () => {
    const heard: unknown[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const a = await listenToEvent('menu://api-keys', () => {
      throw new Error('x');
    });
    const b = await listenToEvent('menu://api-keys', (p) => heard.push(p));
    window.__murn!.emit('menu://api-keys', null);
    a();
    b();
    expect(heard).toEqual([null]);
  });
});

describe('Commands, conversation', () => {
  it('answers a failed chat with a made-up answer holding a plain, AI-named sentence', async () => {
    bridge.fail('chat_send', 'Failed to reach daemon at 127.0.0.1:8001: refused');
    const answer = await chatSend({ provider: 'openai', model: 'gpt-5.5', message: 'hi' });
    expect(answer).toEqual({
      content: null,
      model: null,
      provider: 'openai',
      finish_reason: null,
      usage: null,
      error: { type: 'network', message: FALLBACK_SENTENCES.send, provider_code: null },
      proposal: null,
      proposal_rejected: null,
    });
    expect(bridge.callsOf('chat_send')[0]).toEqual({
      provider: 'openai',
      model: 'gpt-5.5',
      message: 'hi',
      history: [],
      projectId: null,
      threadId: null,
    });
  });

  it('words the error an answer carries and names the AI', async () => {
    bridge.on('chat_send', () => ({ provider: 'openai', error: { type: 'x', message: 'OpenAI returned an error (HTTP 500)' } }));
    const answer = await chatSend({ provider: 'openai', model: 'gpt-5.5', message: 'hi' });
    expect(answer.error?.message).toBe('OpenAI returned an error, so your message got no answer. Try again in a moment.');
  });

  it.each([
    [{ verdict: 'clear', extra: 1 }, { verdict: 'clear' }],
    [{ verdict: 'key_found', level: 'certain', at: [{ start: 0, end: 5, x: 1 }] }, { verdict: 'key_found', level: 'certain', at: [{ start: 0, end: 5 }] }],
    [{ verdict: 'key_found', level: 'probable', at: [] }, { verdict: 'key_found', level: 'probable', at: [] }],
    [{ verdict: 'key_found', level: 'certain', at: [{ start: 0, end: 6 }] }, { verdict: 'could_not_check' }],
    [{ verdict: 'key_found', level: 'certain', at: [{ start: -1, end: 2 }] }, { verdict: 'could_not_check' }],
    [{ verdict: 'key_found', level: 'certain', at: [{ start: 2, end: 2 }] }, { verdict: 'could_not_check' }],
    [{ verdict: 'key_found', level: 'certain', at: [{ start: 0.5, end: 2 }] }, { verdict: 'could_not_check' }],
    [{ verdict: 'key_found', level: 'maybe', at: [] }, { verdict: 'could_not_check' }],
    [{ verdict: 'key_found', level: 'certain' }, { verdict: 'could_not_check' }],
    ['clear', { verdict: 'could_not_check' }],
    [null, { verdict: 'could_not_check' }],
  ])('validates key verdict %j', (answer, expected) => {
    expect(validateKeyVerdict(answer, 'hello')).toEqual(expected);
  });

  it('counts UTF-16 units for key places and treats a failed check as unchecked', async () => {
    expect(validateKeyVerdict({ verdict: 'key_found', level: 'certain', at: [{ start: 0, end: 2 }] }, '😀')).toEqual({
      verdict: 'key_found',
      level: 'certain',
      at: [{ start: 0, end: 2 }],
    });
    bridge.fail('check_message_for_key', 'Task join error: x');
    await expect(checkMessageForKey('x')).resolves.toEqual({ verdict: 'could_not_check' });
  });

  it('names the recording after its type', async () => {
    bridge.on('transcribe_audio', () => 'hello');
    await transcribeAudio('AAAA', 'audio/webm;codecs=opus');
    expect(bridge.callsOf('transcribe_audio')[0]).toEqual({ audioBase64: 'AAAA', filename: 'recording.webm' });
  });
});

describe('Commands, builds and receipts', () => {
  it('wraps a build result and words a build failure', async () => {
    bridge.on('executor_run', () => ({ files_written: ['index.html'] }));
    const args = { projectPath: '/p', projectId: 'p', provider: 'openai', model: 'gpt-5.5', blueprintId: 'b', buildId: 'x-1' };
    await expect(executorRun(args)).resolves.toEqual({ result: { files_written: ['index.html'] }, error: null, putBack: null });
    expect(bridge.callsOf('executor_run')[0]).toEqual({ ...args, threadId: null });
    bridge.fail('executor_run', 'Stopped. Nothing was changed.');
    await expect(executorRun(args)).resolves.toEqual({ result: null, error: 'Stopped. Nothing was changed.', putBack: null });
  });

  it('takes the put-back of an interrupted build apart from the build, whether it failed or not', async () => {
    const putBack = 'The last build was interrupted before it finished, so I put back every file it had changed.';
    const note = { sentence: putBack, thread_id: 't-2', blueprint_id: 'b-0', build_again: true };
    const args = { projectPath: '/p', projectId: 'p', provider: 'openai', model: 'gpt-5.5', blueprintId: 'b', buildId: 'x-1' };
    bridge.on('executor_run', () => ({ files_written: [], put_back: note }));
    const read = { sentence: putBack, threadId: 't-2', blueprintId: 'b-0', buildAgain: true };
    await expect(executorRun(args)).resolves.toEqual({ result: { files_written: [], put_back: note }, error: null, putBack: read });
    bridge.on('executor_run', () => ({ failed: 'Stopped. Nothing was changed.', put_back: note }));
    await expect(executorRun(args)).resolves.toEqual({ result: null, error: 'Stopped. Nothing was changed.', putBack: read });
  });

  it.each([
    [null, null],
    [{ sentence: '' }, null],
    [{ sentence: 'S', thread_id: 't-1', blueprint_id: 'bp-1', build_again: true }, { sentence: 'S', threadId: 't-1', blueprintId: 'bp-1', buildAgain: true }],
    [{ sentence: 'S', thread_id: null, blueprint_id: '' }, { sentence: 'S', threadId: null, blueprintId: null, buildAgain: true }],
    [{ sentence: 'S', thread_id: 't-1', blueprint_id: 'bp-1', build_again: false }, { sentence: 'S', threadId: 't-1', blueprintId: 'bp-1', buildAgain: false }],
  ])('reads the put-back answer %j', async (answer, read) => {
    bridge.on('restore_interrupted_build', () => answer);
    await expect(restoreInterruptedBuild('/p', 'p')).resolves.toEqual(read);
    expect(bridge.callsOf('restore_interrupted_build')[0]).toEqual({ projectPath: '/p', projectId: 'p' });
  });

  it('counts a failed put-back as nothing to tell', async () => {
    bridge.fail('restore_interrupted_build', 'Your project folder is missing.');
    await expect(restoreInterruptedBuild('/p', 'p')).resolves.toBeNull();
  });

  it('treats a receipt answer without an error key as unreadable', async () => {
    bridge.on('verify_receipt', () => ({
      receipt_id: 'r1',
      outcome: 'verified',
      plan_binding: { binding: 'matches', detail: 'x' },
    }));
    await expect(verifyReceipt('/p', 'r1')).resolves.toEqual({
      receipt_id: 'r1',
      outcome: 'failed',
      error: 'malformed verification response',
      plan_binding: { binding: 'cannot_check', detail: 'No plan check: the answer was unreadable.' },
    });
  });

  it('passes a well-formed receipt answer and words a failed call', async () => {
    const good = { receipt_id: 'r1', outcome: 'verified', error: null, plan_binding: { binding: 'matches', detail: 'x' }, more: 1 };
    bridge.on('verify_receipt', () => good);
    await expect(verifyReceipt('/p', 'r1')).resolves.toEqual(good);
    bridge.fail('verify_receipt', 'Signature verification failed');
    const failed = await verifyReceipt('/p', 'r1');
    expect(failed.error).toBe("It doesn't match what I recorded at the build, so it may have changed since.");
    expect(failed.plan_binding.detail).toBe("No plan check: the request didn't finish.");
  });
});

describe('Commands, threads and projects', () => {
  it('shares a thread list already on its way, but asks again once a thread was written since', async () => {
    const answers: Array<(v: unknown) => void> = [];
    bridge.on('session_list', () => new Promise((res) => answers.push(res)));
    let deleted!: (v: unknown) => void;
    bridge.on('session_delete', () => new Promise((res) => (deleted = res)));
    const a = sessionList('p');
    const b = sessionList('p');
    const other = sessionList('q');
    expect(bridge.callsOf('session_list')).toEqual([{ projectId: 'p' }, { projectId: 'q' }]);
    const deleting = sessionDelete('p', 't1');
    const c = sessionList('p');
    await Promise.resolve();
    deleted({ session_id: 't1', status: 'ok' });
    await deleting;
    const d = sessionList('p');
    expect(bridge.callsOf('session_list')).toHaveLength(4);
    answers.forEach((answer, i) => answer([{ id: `t${i}` }]));
    expect(await a).toEqual([{ id: 't0' }]);
    expect(await b).toEqual([{ id: 't0' }]);
    expect(await other).toEqual([{ id: 't1' }]);
    expect(await c).toEqual([{ id: 't2' }]);
    expect(await d).toEqual([{ id: 't3' }]);
    sessionList('p');
    expect(bridge.callsOf('session_list')).toHaveLength(5);
  });

  it('stamps unstamped messages with one save time and keeps only set flags', async () => {
    bridge.on('session_save', () => ({ session_id: 's', status: 'saved' }));
    await sessionSave({
      projectId: 'p',
      sessionId: 's',
      provider: 'openai',
      model: 'gpt-5.5',
      title: 't',
      messages: [
        { role: 'user', content: 'a' },
        { role: 'assistant', content: 'b', isError: false, sendFailed: true, lookedAt: '' },
        { role: 'user', content: 'c', sentAt: '2026-01-01T00:00:00.000Z' },
      ],
      blueprint: null,
      result: null,
      cycles: null,
      builderProvider: null,
      builderModel: null,
    });
    const args = bridge.callsOf('session_save')[0];
    const messages = JSON.parse(args.messagesJson as string);
    expect(messages[0].timestamp).toBe(messages[1].timestamp);
    expect(messages[1]).toEqual({ role: 'assistant', content: 'b', timestamp: messages[0].timestamp, send_failed: true });
    expect(messages[2]).toEqual({ role: 'user', content: 'c', timestamp: '2026-01-01T00:00:00.000Z', sent_at: '2026-01-01T00:00:00.000Z' });
    expect(args.cyclesJson).toBe('[]');
    expect(args.blueprintJson).toBe('null');
  });

  it('answers a failed save with a redacted error status', async () => {
    bridge.fail('session_save', 'Failed to reach daemon: Bearer abc');
    const res = await sessionSave({
      projectId: 'p', sessionId: 's', provider: 'x', model: 'y', title: '', messages: [],
      blueprint: null, result: null, cycles: [], builderProvider: null, builderModel: null,
    });
    expect(res).toEqual({ session_id: 's', status: 'error: Failed to reach daemon: Bearer [removed]' });
  });

  it('answers empty lists and plain sentences on failure', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    bridge.fail('list_projects', 'Daemon returned HTTP 500 for /projects');
    await expect(listProjects()).resolves.toEqual([]);
    bridge.fail('create_project_dialog', 'dialog channel error: x');
    await expect(createProjectDialog()).resolves.toEqual({ project: null, error: FALLBACK_SENTENCES.createProject });
  });

  it('asks for the icon again after a pick, even a failed one', async () => {
    bridge.fail('tab_icon_pick', 'no icon').on('tab_icon_get', () => ({ url: 'data:image/png;base64,AA', picked: false }));
    await expect(tabIconPick('p')).resolves.toEqual({ url: 'data:image/png;base64,AA', picked: false });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['tab_icon_pick', 'tab_icon_get']);
  });
});

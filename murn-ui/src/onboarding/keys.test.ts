import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { checkAndSaveKey, ONLY_KEY_QUESTION, removeKeyFlow, setupStatus } from './keys';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ ui_note: () => null, keychain_list: () => ['openai'] });
});
afterEach(() => bridge.uninstall());

describe('Keys, check and save', () => {
  it('verifies, stores, then lists', async () => {
    bridge.on('provider_verify_key', () => null).on('keychain_store', () => null);
    await expect(checkAndSaveKey('openai', 'sk-x')).resolves.toEqual(['openai']);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['provider_verify_key', 'keychain_store', 'keychain_list']);
    expect(bridge.calls[1].args).toEqual({ provider: 'openai', key: 'sk-x' });
  });

  it('stores nothing when the check fails', async () => {
    bridge.fail('provider_verify_key', 'That key was not accepted. Check you copied all of it, or make a new one.');
    await expect(checkAndSaveKey('openai', 'bad')).rejects.toMatch(/not accepted/);
    expect(bridge.callsOf('keychain_store')).toEqual([]);
  });
});

describe('Keys, removal', () => {
  it('asks a different question for the only key', async () => {
    await expect(removeKeyFlow('openai', ['openai'], false)).resolves.toEqual({ question: ONLY_KEY_QUESTION });
    await expect(removeKeyFlow('openai', ['openai', 'groq'], false)).resolves.toEqual({
      question: 'Remove your OpenAI key from this computer?',
    });
  });

  it('removes, then lists, and tells when none is left', async () => {
    bridge.on('keychain_delete', () => null).on('keychain_list', () => []);
    await expect(removeKeyFlow('openai', ['openai'], true)).resolves.toEqual({ stored: [], noneLeft: true });
  });
});

describe('Keys, setup status', () => {
  it.each([
    ['', [], 'Name missing · No AI connected yet.', false],
    ['Ann', ['google', 'groq'], '✓ Name · No AI connected yet.', false],
    ['Ann', ['openai'], "✓ Name · ✓ One AI connected. You're ready.", true],
    ['  ', ['openai', 'deepseek'], 'Name missing · ✓ 2 AIs connected.', false],
  ])('name %j keys %j', (name, keys, text, ready) => {
    expect(setupStatus(name, keys)).toEqual({ text, ready });
  });
});

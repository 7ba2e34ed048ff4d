import { describe, expect, it, vi } from 'vitest';
import { defaultRoles, modelMenu, nameTheAi, rolesToStored, shortModelLabel, findModel } from './models';

const ids = (p: ReturnType<typeof defaultRoles>) => [p.planner.id, p.builder.id];

describe('Models, default roles', () => {
  it.each([
    [[], ['deepseek-v4-pro', 'deepseek-flash']],
    [['google'], ['gemini-3.1-pro', 'gemini-3.5-flash']],
    [['anthropic'], ['claude-opus-4-8', 'claude-haiku-4-5']],
    [['openai'], ['gpt-5.5', 'gpt-5.5']],
    [['openrouter'], ['~z-ai/glm-flash-latest', '~z-ai/glm-flash-latest']],
    [['groq'], ['deepseek-v4-pro', 'deepseek-flash']],
  ])('keys %j give %j', (keys, expected) => {
    expect(ids(defaultRoles(keys, null))).toEqual(expected);
  });

  it('lays stored roles over the defaults only where their provider has a key', () => {
    const stored = JSON.stringify({
      boardroom: { provider: 'anthropic', id: 'claude-sonnet-4-6' },
      executor: { provider: 'openai', id: 'gpt-5.5' },
    });
    expect(ids(defaultRoles(['anthropic'], stored))).toEqual(['claude-sonnet-4-6', 'claude-haiku-4-5']);
    expect(ids(defaultRoles(['anthropic', 'openai'], stored))).toEqual(['claude-sonnet-4-6', 'gpt-5.5']);
  });

  it('ignores unreadable or unknown stored roles', () => {
    for (const stored of ['{', 'null', '[]', JSON.stringify({ boardroom: { provider: 'anthropic', id: 'nope' } })]) {
      expect(ids(defaultRoles(['anthropic'], stored))).toEqual(['claude-opus-4-8', 'claude-haiku-4-5']);
    }
  });

  it('writes the stored form', () => {
    const pair = defaultRoles(['google'], null);
    expect(JSON.parse(rolesToStored(pair))).toEqual({
      boardroom: { provider: 'google', id: 'gemini-3.1-pro' },
      executor: { provider: 'google', id: 'gemini-3.5-flash' },
    });
  });
});

describe('Models, naming', () => {
  it('names the provider and the model in a sentence', () => {
    const s = 'The AI service returned an error. The AI took too long; the AI gave up.';
    expect(nameTheAi(s, 'anthropic', 'claude-opus-4-8')).toBe('Anthropic returned an error. Opus 4.8 took too long; Opus 4.8 gave up.');
    expect(nameTheAi(s, 'anthropic', 'unknown')).toBe('Anthropic returned an error. The AI took too long; the AI gave up.');
    expect(nameTheAi(s, null, null)).toBe(s);
    expect(nameTheAi('The AIs agree.', 'openai', 'gpt-5.5')).toBe('The AIs agree.');
  });

  it('shortens DeepSeek labels only', () => {
    expect(shortModelLabel(findModel('deepseek', 'deepseek-flash')!)).toBe('V4.1 Flash');
    expect(shortModelLabel(findModel('openai', 'gpt-5.5')!)).toBe('GPT-5.5');
  });

  it('offers no Google model in the menu', () => {
    expect(modelMenu().map((g) => g.provider)).toEqual(['anthropic', 'openai', 'deepseek', 'openrouter']);
  });
});

describe('Models, choosing the pair at start', () => {
  it('reads the stored keys and roles, and falls back when the list fails', async () => {
    const { installFakeBridge } = await import('../testing/fakeBridge');
    const { chooseDefaultRoles } = await import('./roles');
    const bridge = installFakeBridge({ keychain_list: () => ['google'] });
    localStorage.setItem('murn.modelRoles', JSON.stringify({ executor: { provider: 'google', id: 'gemini-3.1-pro' } }));
    const pair = await chooseDefaultRoles();
    expect([pair.planner.id, pair.builder.id]).toEqual(['gemini-3.1-pro', 'gemini-3.1-pro']);
    bridge.fail('keychain_list', 'failed to read provider registry: x');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const fallback = await chooseDefaultRoles();
    expect([fallback.planner.id, fallback.builder.id]).toEqual(['deepseek-v4-pro', 'deepseek-flash']);
    expect(warn).toHaveBeenCalledWith('keychain_list failed while choosing default models');
    bridge.uninstall();
    localStorage.clear();
  });
});

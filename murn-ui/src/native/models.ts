// The model catalogue, the two model roles and the AI-naming of sentences.

export type Tier = 'High' | 'Medium' | 'Fast';

export interface CatalogueEntry {
  provider: string;
  id: string;
  label: string;
  tier: Tier;
  contextWindow?: number;
  logo?: 'zai';
}

export const MODEL_CATALOGUE: readonly CatalogueEntry[] = [
  { provider: 'anthropic', id: 'claude-opus-4-8', label: 'Opus 4.8', tier: 'High', contextWindow: 1_000_000 },
  { provider: 'anthropic', id: 'claude-sonnet-4-6', label: 'Sonnet 4.6', tier: 'Medium', contextWindow: 1_000_000 },
  { provider: 'anthropic', id: 'claude-opus-4-7', label: 'Opus 4.7', tier: 'High', contextWindow: 1_000_000 },
  { provider: 'anthropic', id: 'claude-haiku-4-5', label: 'Haiku 4.5', tier: 'Fast', contextWindow: 200_000 },
  { provider: 'deepseek', id: 'deepseek-v4-pro', label: 'DeepSeek V4 Pro', tier: 'Medium', contextWindow: 1_048_576 },
  { provider: 'deepseek', id: 'deepseek-flash', label: 'DeepSeek V4.1 Flash', tier: 'Fast' },
  { provider: 'openai', id: 'gpt-5.5', label: 'GPT-5.5', tier: 'High', contextWindow: 400_000 },
  { provider: 'openai', id: 'gpt-5.5-2026-04-23', label: 'GPT-5.5 (Apr 2026)', tier: 'High', contextWindow: 400_000 },
  { provider: 'google', id: 'gemini-3.1-pro', label: 'Gemini 3.1 Pro', tier: 'High', contextWindow: 1_000_000 },
  { provider: 'google', id: 'gemini-3.5-flash', label: 'Gemini 3.5 Flash', tier: 'Fast', contextWindow: 1_048_576 },
  {
    provider: 'openrouter',
    id: '~z-ai/glm-flash-latest',
    label: 'GLM Flash Latest',
    tier: 'Fast',
    contextWindow: 1_310_720,
    logo: 'zai',
  },
];

export const providerDisplayNames: Readonly<Record<string, string>> = {
  anthropic: 'Anthropic',
  openai: 'OpenAI',
  google: 'Google',
  deepseek: 'DeepSeek',
  openrouter: 'OpenRouter',
  groq: 'Groq',
};

export const defaultModelByProvider: Readonly<Record<string, string>> = {
  anthropic: 'claude-sonnet-4-6',
  openai: 'gpt-5.5',
  google: 'gemini-3.1-pro',
  deepseek: 'deepseek-flash',
  openrouter: '~z-ai/glm-flash-latest',
  groq: 'whisper-large-v3-turbo',
};

export const knownProviders: readonly string[] = Object.keys(defaultModelByProvider);

export const modelDisplayNames: Readonly<Record<string, string>> = {
  'claude-sonnet-4-6': 'Claude Sonnet 4.6',
  'claude-opus-4-7': 'Claude Opus 4.7',
  'claude-opus-4-8': 'Claude Opus 4.8',
  'claude-haiku-4-5': 'Claude Haiku 4.5',
  'gpt-5.5': 'GPT-5.5',
  'gpt-5.5-2026-04-23': 'GPT-5.5 (Apr 2026)',
  'gemini-3.1-pro': 'Gemini 3.1 Pro',
  'gemini-3.5-flash': 'Gemini 3.5 Flash',
  'deepseek-v4-pro': 'DeepSeek V4 Pro',
  '~z-ai/glm-flash-latest': 'GLM Flash Latest',
};

export const modelDisplayName = (id: string): string => modelDisplayNames[id] ?? id;

export const modelMenuProviders: readonly string[] = ['anthropic', 'openai', 'deepseek', 'openrouter', 'groq'];

export const providerDisplayName = (provider: string): string => providerDisplayNames[provider] ?? provider;

export function findModel(provider: string | null | undefined, id: string | null | undefined): CatalogueEntry | undefined {
  return MODEL_CATALOGUE.find((e) => e.provider === provider && e.id === id);
}

export const fallbackBuilder: CatalogueEntry = findModel('deepseek', 'deepseek-flash') ?? MODEL_CATALOGUE[0];
export const fallbackPlanner: CatalogueEntry = findModel('deepseek', 'deepseek-v4-pro') ?? fallbackBuilder;

/** The label shown on the composer's role buttons. */
export function shortModelLabel(entry: CatalogueEntry): string {
  return entry.provider === 'deepseek' ? entry.label.replace(/^DeepSeek +/, '') : entry.label;
}

/** Puts the provider's name for "the AI service" and the model's label for "the AI" into a sentence. */
export function nameTheAi(text: string, provider?: string | null, model?: string | null): string {
  let out = text;
  if (provider && providerDisplayNames[provider]) {
    out = out.replace(/\b[Tt]he AI service\b/g, providerDisplayNames[provider]);
  }
  const entry = findModel(provider, model);
  if (entry) out = out.replace(/\b[Tt]he AI\b/g, entry.label);
  return out;
}

/** The menu's providers that have catalogue entries, each with its entries in catalogue order. */
export function modelMenu(): Array<{ provider: string; entries: CatalogueEntry[] }> {
  return modelMenuProviders
    .map((provider) => ({ provider, entries: MODEL_CATALOGUE.filter((e) => e.provider === provider) }))
    .filter((g) => g.entries.length > 0);
}

export interface RolePair {
  planner: CatalogueEntry;
  builder: CatalogueEntry;
}

export const MODEL_ROLES_KEY = 'murn.modelRoles';

function storedRole(value: unknown): { provider: string; id: string } | null {
  if (!value || typeof value !== 'object') return null;
  const { provider, id } = value as Record<string, unknown>;
  return typeof provider === 'string' && typeof id === 'string' ? { provider, id } : null;
}

/**
 * The default pair for the stored keys, with the stored roles laid over it
 * where their model is known and its provider still has a key.
 */
export function defaultRoles(keyedProviders: readonly string[], stored: string | null): RolePair {
  const keyed = MODEL_CATALOGUE.filter((e) => keyedProviders.includes(e.provider));
  let planner: CatalogueEntry;
  let builder: CatalogueEntry;
  if (keyed.length === 0) {
    planner = fallbackPlanner;
    builder = fallbackBuilder;
  } else {
    planner = keyed.find((e) => e.tier !== 'Fast') ?? keyed[0];
    builder = keyed.find((e) => e.tier === 'Fast') ?? planner;
  }
  if (stored !== null) {
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(stored);
    } catch {
      parsed = null;
    }
    if (parsed && typeof parsed === 'object') {
      const pick = (v: unknown) => {
        const r = storedRole(v);
        const entry = r ? findModel(r.provider, r.id) : undefined;
        return entry && keyedProviders.includes(entry.provider) ? entry : undefined;
      };
      const obj = parsed as Record<string, unknown>;
      planner = pick(obj.boardroom) ?? planner;
      builder = pick(obj.executor) ?? builder;
    }
  }
  return { planner, builder };
}

/** The role pair as the local-storage value of "murn.modelRoles". */
export function rolesToStored(pair: RolePair): string {
  return JSON.stringify({
    boardroom: { provider: pair.planner.provider, id: pair.planner.id },
    executor: { provider: pair.builder.provider, id: pair.builder.id },
  });
}

// Reading a saved thread back: its messages with their marks, the repairs for
// records of older versions, and the models it names.

import {
  type CatalogueEntry,
  defaultModelByProvider,
  fallbackBuilder,
  findModel,
  modelDisplayName,
} from '../native/models';
import { isPlanOfferLine, parseBlock, passesGoAhead } from './replies';
import type { BuildCycle, BuildResult, Message } from './types';

export interface SavedThread {
  title: string;
  messages: unknown[];
  blueprint: unknown;
  result: unknown;
  cycles: unknown;
  provider: string | null;
  model: string | null;
  builderProvider: string | null;
  builderModel: string | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function readRecord(value: unknown): SavedThread | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const r = value as Record<string, unknown>;
  return {
    title: text(r.title) ?? '',
    messages: Array.isArray(r.messages) ? r.messages : [],
    blueprint: r.blueprint ?? null,
    result: r.result ?? null,
    cycles: r.cycles,
    provider: text(r.provider),
    model: text(r.model),
    builderProvider: text(r.builder_provider),
    builderModel: text(r.builder_model),
  };
}

const PROVIDER_NAMES = ['Anthropic', 'OpenAI', 'Google', 'DeepSeek', 'OpenRouter'];
const OLD_SENTENCES = new Set<string>([
  ...PROVIDER_NAMES.flatMap((n) => [
    `Could not connect to ${n}. Please check your internet connection.`,
    `HTTP error communicating with ${n}. Please try again.`,
    `Authentication failed. Please check your ${n} API key.`,
    `${n} rate limit reached. Please wait and try again.`,
    `Invalid request to ${n}. The model may not be recognized.`,
    `Model not recognized by ${n}. Check the model ID in models.toml.`,
  ]),
  'An unexpected error occurred. Please try again.',
  'Google returned no candidates. The model may not support this request.',
  'OpenRouter is out of credits. Add credits to your OpenRouter account and try again.',
  'The AI took too long to answer, so MURN stopped waiting. Try again in a moment, or choose a different model.',
  'The AI took too long to answer, so MURN stopped waiting and your message was not answered. Send it again, or choose a different model.',
  'The AI took too long to make the plan, so MURN stopped waiting and no plan was made. Ask for the plan again, or choose a different model.',
  'The AI took too long to write the change, so MURN stopped waiting.',
  "MURN's helper program did not answer, so nothing was done. Quit MURN and open it again, then try again.",
  "MURN could not read the AI's answer, so no plan was made. Please try the same request again.",
  'MURN got no plan back, so no plan was made. Please try the same request again.',
  'MURN got no answer from this build, so it cannot say whether anything changed. Look at your project before you build again.',
]);
const OLD_PATTERNS: readonly RegExp[] = [
  /^Request timed out after \d{1,5} seconds\. Please try again\.$/,
  /^[a-z][a-z0-9_-]{0,30} returned an error \(HTTP \d{3}\)\. Please try again\.$/,
  /^Failed to reach daemon at \S+: error sending request for url \(\S+\)/,
  /^Daemon returned HTTP \d{3}(?: [A-Za-z' -]{1,40})? for \/[A-Za-z0-9/_-]{1,200}$/,
  /^Failed to parse daemon response: error decoding response body(?:: [^\n]{1,200} at line \d+ column \d+)?$/,
  /^Task join error: task \d+ (?:was cancelled|panicked(?: with message [^\n]{0,300})?)$/,
  /^No API key stored for [a-z]{3,20}\. Add one in Settings → API Keys\.$/,
  /^Unknown provider '[A-Za-z0-9_-]{1,40}'\. Known providers: [a-z0-9_-]+(?:, [a-z0-9_-]+)*$/,
  /^Model '[A-Za-z0-9_.~/:-]{1,100}' is not available for [a-z0-9_-]{1,30}\. Available models: [A-Za-z0-9_.~/:-]+(?:, [A-Za-z0-9_.~/:-]+)*$/,
];

export const isOldError = (t: string) => OLD_SENTENCES.has(t) || OLD_PATTERNS.some((re) => re.test(t));

/** The saved messages as the conversation holds them, with the two repairs. */
export function readMessages(saved: readonly unknown[]): Message[] {
  const out: Message[] = [];
  for (const raw of saved) {
    if (!raw || typeof raw !== 'object') continue;
    const r = raw as Record<string, unknown>;
    const m: Message = {
      role: r.role === 'user' ? 'user' : 'assistant',
      content: typeof r.content === 'string' ? r.content : '',
      sentAt: typeof r.sent_at === 'string' && r.sent_at.trim() !== '' && !Number.isNaN(Date.parse(r.sent_at)) ? r.sent_at : null,
    };
    if (typeof r.timestamp === 'string') m.timestamp = r.timestamp;
    if (r.is_error === true) m.isError = true;
    if (r.send_failed === true) m.sendFailed = true;
    if (r.send_stopped === true) m.sendStopped = true;
    if (typeof r.looked_at === 'string' && r.looked_at !== '') m.lookedAt = r.looked_at;
    out.push(m);
  }
  if (!out.some((m) => m.isError || m.sendFailed || m.sendStopped)) {
    for (const m of out) if (m.role === 'assistant' && isOldError(m.content)) m.legacyError = true;
  }
  const last = out[out.length - 1];
  const before = out[out.length - 2];
  if (
    last &&
    last.role === 'user' &&
    !last.sendFailed &&
    !last.sendStopped &&
    !last.isError &&
    last.content !== 'Yes, build' &&
    // A go-ahead typed under a plan offer was answered by its build, even one killed before it ended.
    !(before && before.role === 'assistant' && isPlanOfferLine(before.content) && passesGoAhead(last.content)) &&
    !(before && before.role === 'assistant' && parseBlock(before.content))
  ) {
    last.sendFailed = true;
  }
  return out;
}

const PLANNING_PROVIDERS = ['anthropic', 'openai', 'google', 'deepseek', 'openrouter', 'groq'];

/** A model the catalogue may not list (a provider's default), as an entry. */
export function entryFor(provider: string, id: string): CatalogueEntry {
  return findModel(provider, id) ?? { provider, id, label: modelDisplayName(id), tier: 'Medium' };
}

export function recordModels(record: SavedThread): { planner: CatalogueEntry; builder: CatalogueEntry } {
  const known = record.provider !== null && PLANNING_PROVIDERS.includes(record.provider);
  const provider = known ? record.provider! : 'deepseek';
  const model = known && record.model ? record.model : defaultModelByProvider[provider];
  const planner = entryFor(provider, model);
  let builder: CatalogueEntry | undefined;
  if (record.builderProvider && record.builderModel) builder = findModel(record.builderProvider, record.builderModel);
  if (!builder) {
    const receipts: Array<{ provider: string; id: string; at: string }> = [];
    const take = (r: unknown) => {
      const rec = (r as BuildResult | null)?.receipt;
      if (rec && typeof rec.model_provider === 'string' && typeof rec.model_id === 'string') {
        receipts.push({ provider: rec.model_provider, id: rec.model_id, at: typeof rec.timestamp === 'string' ? rec.timestamp : '' });
      }
    };
    take(record.result);
    if (Array.isArray(record.cycles)) for (const c of record.cycles) take((c as BuildCycle | null)?.result);
    receipts.sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
    for (const r of receipts) {
      builder = findModel(r.provider, r.id);
      if (builder) break;
    }
  }
  return { planner, builder: builder ?? planner ?? fallbackBuilder };
}

// Checking, storing and removing provider keys, shared by the setup and the
// settings screens, and the setup screen's status line.

import { useEffect, useRef, useState } from 'react';
import { keychainDelete, keychainList, keychainStore, providerVerifyKey } from '../native/commands';
import { providerDisplayName } from '../native/models';

export const SETUP_PROVIDERS: ReadonlyArray<{ provider: string; line: string }> = [
  { provider: 'deepseek', line: 'Lowest cost. Good for everyday building.' },
  { provider: 'openrouter', line: 'One key, many AI models.' },
  { provider: 'anthropic', line: 'Claude. Strong at careful plans.' },
  { provider: 'openai', line: 'GPT models.' },
  { provider: 'groq', line: 'Only for dictation: turns what you say into text.' },
];

// Groq only turns recordings into text, so its key alone connects no AI.
const DICTATION_ONLY = 'groq';

export const SETTINGS_PROVIDERS: readonly string[] = ['anthropic', 'openai', 'deepseek', 'openrouter', 'groq'];

/**
 * The providers that have a stored key, listed once when the screen opens (a failed listing counts
 * as none), and `live`, which turns false when the screen goes so late answers are dropped.
 */
export function useStoredKeys<T extends string[] | null>(initial: T) {
  const [stored, setStored] = useState<string[] | T>(initial);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    keychainList().then(
      (list) => live.current && setStored(list),
      () => live.current && setStored([]),
    );
    return () => {
      live.current = false;
    };
  }, []);
  return { stored, setStored, live };
}

/** Verifies, then stores, then lists; nothing is stored when the check fails. */
export async function checkAndSaveKey(provider: string, key: string): Promise<string[]> {
  await providerVerifyKey(provider, key);
  await keychainStore(provider, key);
  return keychainList();
}

export type RemoveStep = { question: string } | { stored: string[]; noneLeft: boolean };

export const ONLY_KEY_QUESTION =
  "This is your only key. Without a key I can't work, so removing it takes you back to the welcome screen.";

export async function removeKeyFlow(provider: string, stored: readonly string[], confirmed: boolean): Promise<RemoveStep> {
  if (!confirmed) {
    const only = stored.includes(provider) && stored.every((p) => p === provider);
    return { question: only ? ONLY_KEY_QUESTION : `Remove your ${providerDisplayName(provider)} key from this computer?` };
  }
  await keychainDelete(provider);
  const list = await keychainList();
  return { stored: list, noneLeft: list.length === 0 };
}

export function setupStatus(name: string, stored: readonly string[]): { text: string; ready: boolean } {
  const hasName = name.trim() !== '';
  const connected = SETUP_PROVIDERS.filter((p) => p.provider !== DICTATION_ONLY && stored.includes(p.provider)).length;
  const ai = connected === 0 ? 'No AI connected yet' : connected === 1 ? '✓ One AI connected' : `✓ ${connected} AIs connected`;
  const ready = hasName && connected > 0;
  return { text: `${hasName ? '✓ Name' : 'Name missing'} · ${ai}${ready ? ". You're ready." : '.'}`, ready };
}

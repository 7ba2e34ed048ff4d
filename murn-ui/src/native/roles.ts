// The default model pair a conversation starts with: from the stored keys,
// with the founder's stored roles laid over it.

import { keychainList } from './commands';
import { defaultRoles, MODEL_ROLES_KEY, type RolePair } from './models';

function storedRoles(): string | null {
  try {
    return window.localStorage.getItem(MODEL_ROLES_KEY);
  } catch {
    return null;
  }
}

export async function chooseDefaultRoles(): Promise<RolePair> {
  let keyed: string[] = [];
  try {
    keyed = await keychainList();
  } catch {
    console.warn('keychain_list failed while choosing default models');
  }
  return defaultRoles(keyed, storedRoles());
}

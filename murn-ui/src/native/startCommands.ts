// The commands the first screen is chosen by. They need nothing but the bridge, so that the page's
// first script can ask them while the interface's own script is still loading.

import { invokeCommand } from './bridge';
import type { Founder, ProjectListItem } from './types';

/** Passes its failure on. */
export function founderGet(): Promise<Founder> {
  return invokeCommand<Founder>('founder_get');
}

/** Passes its failure on; the caller uses an empty list. */
export function keychainList(): Promise<string[]> {
  return invokeCommand<string[]>('keychain_list').then((v) => (Array.isArray(v) ? v : []));
}

/** The service's projects, and whether the list could be had at all. */
export async function listProjectsChecked(): Promise<{ ok: boolean; projects: ProjectListItem[] }> {
  try {
    const v = await invokeCommand<ProjectListItem[]>('list_projects');
    return { ok: true, projects: Array.isArray(v) ? v : [] };
  } catch {
    console.warn('list_projects failed');
    return { ok: false, projects: [] };
  }
}

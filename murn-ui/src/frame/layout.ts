// Pure rules of the app frame: which screen shows, which projects reopen,
// how the workspace columns fit, and the founder's initials.

import type { Founder, ProjectListItem } from '../native/types';
import { CENTRE_MIN, RIGHT, SIDEBAR, type PanelWidths, type StoredWorkspace } from './storage';

export type Screen = 'loading' | 'welcome' | 'setup' | 'app';

/** The app screen's views, chosen in the rail. */
export type View = 'bridge' | 'projects' | 'settings';

export function chooseScreen(founder: Founder | null, hasKeys: boolean | null, welcomeContinued: boolean): Screen {
  if (founder === null || hasKeys === null) return 'loading';
  const hasName = founder.name.trim() !== '';
  if (hasName && hasKeys) return 'app';
  if (hasName || hasKeys || welcomeContinued) return 'setup';
  return 'welcome';
}

export interface OpenProject {
  id: string;
  name: string;
  path: string;
  created_at: string;
}

/** The projects of the last launch that the service still lists, or its "default" project. */
export function restoreOpenProjects(
  stored: StoredWorkspace | null,
  listed: ProjectListItem[],
): { open: OpenProject[]; activeId: string } {
  const byId = new Map(listed.map((p) => [p.id, p]));
  const open: OpenProject[] = [];
  for (const id of stored?.openTabIds ?? []) {
    const p = byId.get(id);
    if (p && !open.some((o) => o.id === id)) open.push({ id: p.id, name: p.name, path: p.path, created_at: p.created_at });
  }
  if (open.length > 0) {
    const activeId = stored && open.some((o) => o.id === stored.activeId) ? stored.activeId : open[0].id;
    return { open, activeId };
  }
  const def = byId.get('default');
  if (def) return { open: [{ id: def.id, name: def.name, path: def.path, created_at: def.created_at }], activeId: def.id };
  return { open: [], activeId: '' };
}

/** After closing a tab: the one before it, else the one after it, else none. */
export function activeAfterRemoval(open: OpenProject[], removedId: string, activeId: string): string {
  if (removedId !== activeId) return activeId;
  const i = open.findIndex((o) => o.id === removedId);
  if (i > 0) return open[i - 1].id;
  if (i >= 0 && i + 1 < open.length) return open[i + 1].id;
  return '';
}

const clamp = (v: number, min: number, max: number) => Math.min(max, Math.max(min, v));

/** Fits the wanted column widths to a workspace width; the right panel gives way first. */
export function fitPanelWidths(width: number, wanted: PanelWidths, rightOpen: boolean): PanelWidths {
  let sidebar = clamp(wanted.sidebar, SIDEBAR.min, SIDEBAR.max);
  let right = rightOpen ? clamp(wanted.right, RIGHT.min, RIGHT.max) : 0;
  if (!(Number.isFinite(width) && width > 0)) return { sidebar, right };
  let overflow = sidebar + right + CENTRE_MIN - width;
  if (overflow > 0 && rightOpen) {
    const give = Math.min(overflow, right - RIGHT.min);
    right -= give;
    overflow -= give;
  }
  if (overflow > 0) sidebar -= Math.min(overflow, sidebar - SIDEBAR.min);
  return { sidebar, right };
}

/** The sidebar width while its handle is dragged to x. */
export function dragSidebar(x: number, width: number, fittedRight: number): number {
  return Math.round(clamp(Math.min(x, Math.max(SIDEBAR.min, width - fittedRight - CENTRE_MIN)), SIDEBAR.min, SIDEBAR.max));
}

/** The right panel width while its handle is dragged to x. */
export function dragRight(x: number, width: number, fittedSidebar: number): number {
  return Math.round(clamp(Math.min(width - x, Math.max(RIGHT.min, width - fittedSidebar - CENTRE_MIN)), RIGHT.min, RIGHT.max));
}

/** One or two initials from the founder's name, in any script. */
export function initials(name: string, locale?: string): string {
  const words = name
    .trim()
    .split(/\s+/)
    .filter((w) => /[\p{L}\p{N}]/u.test(w));
  if (words.length === 0) return '';
  const first = (w: string) => (w.match(/[\p{L}\p{N}]/u)?.[0] ?? '').toLocaleUpperCase(locale);
  return words.length > 1 ? first(words[0]) + first(words[words.length - 1]) : first(words[0]);
}

export const topBarLeftPadding = (sidebarWidth: number | null): number => Math.max(84, 50 + (sidebarWidth ?? SIDEBAR.initial) + 16);

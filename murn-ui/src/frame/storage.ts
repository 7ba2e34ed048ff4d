// Every local-storage key of the interface, with its reading rules. A value
// that is missing, unreadable or of the wrong shape reads as absent; a write
// that fails is ignored.

export const STORAGE_KEYS = {
  workspace: 'murn.workspace.v1',
  tabNames: 'murn.tabNames',
  projectExpanded: 'murn.projectExpanded',
  modelRoles: 'murn.modelRoles',
  panelWidths: 'murn.panelWidths',
  updateDismissed: 'murn.update.dismissed',
  decisionsPanelOpen: 'murn.decisionsPanelOpen',
  currency: 'murn.currency',
} as const;

export function readRaw(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage that cannot be written is left alone.
  }
}

function readJson(key: string): unknown {
  const raw = readRaw(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === 'object' && !Array.isArray(v);

export interface StoredWorkspace {
  openTabIds: string[];
  activeId: string;
}

export function readWorkspace(): StoredWorkspace | null {
  const v = readJson(STORAGE_KEYS.workspace);
  if (!isPlainObject(v) || !Array.isArray(v.openTabIds)) return null;
  return {
    openTabIds: v.openTabIds.filter((id): id is string => typeof id === 'string'),
    activeId: typeof v.activeId === 'string' ? v.activeId : '',
  };
}

export function writeWorkspace(w: StoredWorkspace): void {
  writeRaw(STORAGE_KEYS.workspace, JSON.stringify({ openTabIds: w.openTabIds, activeId: w.activeId }));
}

export const NAME_LIMIT = 80;

/** Collapses white space, trims and cuts a typed name to 80 UTF-16 units. */
export function normaliseName(text: string): string {
  return text.replace(/\s+/g, ' ').trim().slice(0, NAME_LIMIT).trimEnd();
}

export function readTabNames(): Record<string, string> {
  const v = readJson(STORAGE_KEYS.tabNames);
  const out: Record<string, string> = {};
  if (!isPlainObject(v)) return out;
  for (const [id, name] of Object.entries(v)) {
    if (typeof name === 'string' && name.trim() !== '') out[id] = name.trim().slice(0, NAME_LIMIT);
  }
  return out;
}

/** Stores the founder's name for a project; an empty name brings the service's name back. */
export function renameTab(id: string, text: string): Record<string, string> {
  const names = readTabNames();
  const name = normaliseName(text);
  if (name === '') delete names[id];
  else names[id] = name;
  writeRaw(STORAGE_KEYS.tabNames, JSON.stringify(names));
  return names;
}

export function readExpanded(): Record<string, boolean> {
  const v = readJson(STORAGE_KEYS.projectExpanded);
  const out: Record<string, boolean> = {};
  if (!isPlainObject(v)) return out;
  for (const [id, flag] of Object.entries(v)) if (typeof flag === 'boolean') out[id] = flag;
  return out;
}

export function writeExpanded(flags: Record<string, boolean>): void {
  writeRaw(STORAGE_KEYS.projectExpanded, JSON.stringify(flags));
}

export interface PanelWidths {
  sidebar: number;
  right: number;
}

export const SIDEBAR = { min: 200, max: 420, initial: 240 } as const;
export const RIGHT = { min: 280, max: 720, initial: 420 } as const;
export const CENTRE_MIN = 480;

export const clampWidth = (v: unknown, range: { min: number; max: number; initial: number }): number =>
  typeof v === 'number' && Number.isFinite(v) ? Math.round(Math.min(range.max, Math.max(range.min, v))) : range.initial;

export function readPanelWidths(): PanelWidths {
  const v = readJson(STORAGE_KEYS.panelWidths);
  const o = isPlainObject(v) ? v : {};
  return { sidebar: clampWidth(o.sidebar, SIDEBAR), right: clampWidth(o.right, RIGHT) };
}

export function writePanelWidths(w: PanelWidths): void {
  writeRaw(STORAGE_KEYS.panelWidths, JSON.stringify({ sidebar: w.sidebar, right: w.right }));
}

export const readDecisionsOpen = (): boolean => readRaw(STORAGE_KEYS.decisionsPanelOpen) === 'true';
export const writeDecisionsOpen = (open: boolean): void => writeRaw(STORAGE_KEYS.decisionsPanelOpen, String(open));

export function readDismissedVersion(): string | null {
  const v = readRaw(STORAGE_KEYS.updateDismissed);
  return v !== null && /^\d+\.\d+\.\d+$/.test(v) ? v : null;
}

export const writeDismissedVersion = (version: string): void => writeRaw(STORAGE_KEYS.updateDismissed, version);

// The screens and dialogs the app frame draws, each fetched on first use, and the fetching of
// every part once the first screen has painted.

import type { ComponentProps } from 'react';
import type { Bridge as BridgeView } from '../dashboard/Bridge';
import type { AboutDialog as AboutView } from '../onboarding/AboutDialog';
import type { Settings as SettingsView } from '../onboarding/Settings';
import type { Setup as SetupView } from '../onboarding/Setup';
import type { QuickSearch as QuickSearchView } from '../sidebar/QuickSearch';
import type { Sidebar as SidebarView } from '../sidebar/Sidebar';
import type { Workspace as WorkspaceView } from '../frame/Workspace';
import { inPlace, lazyPart } from './lazyPart';
import { BuildCard, DecisionsPanel, markdownPart, PlanPreview } from './projectParts';

/** Setup suspends to the first screen's own boundary, so the screen shows only once it is whole. */
export const Setup = lazyPart<ComponentProps<typeof SetupView>>('Setup', () =>
  import('../onboarding/Setup').then((m) => m.Setup),
);

// The project screen's sidebar and workspace (the conversation with its engine and composer)
// suspend to the screen's boundary as Setup does: the app is shown whole or not at all.
export const Workspace = lazyPart<ComponentProps<typeof WorkspaceView>>('Workspace', () =>
  import('../frame/Workspace').then((m) => m.Workspace),
);
export const Sidebar = lazyPart<ComponentProps<typeof SidebarView>>('Sidebar', () =>
  import('../sidebar/Sidebar').then((m) => m.Sidebar),
);

export const Settings = inPlace(
  lazyPart<ComponentProps<typeof SettingsView>>('Settings', () => import('../onboarding/Settings').then((m) => m.Settings)),
);
export const AboutDialog = inPlace(
  lazyPart<ComponentProps<typeof AboutView>>('AboutDialog', () =>
    import('../onboarding/AboutDialog').then((m) => m.AboutDialog),
  ),
);
export const QuickSearch = inPlace(
  lazyPart<ComponentProps<typeof QuickSearchView>>('QuickSearch', () =>
    import('../sidebar/QuickSearch').then((m) => m.QuickSearch),
  ),
);
export const Bridge = inPlace(
  lazyPart<ComponentProps<typeof BridgeView>>('Bridge', () => import('../dashboard/Bridge').then((m) => m.Bridge)),
);

// The Markdown renderer first: nearly every thread needs it.
const ALL = [markdownPart, Workspace, Sidebar, Setup, Settings, Bridge, DecisionsPanel, PlanPreview, BuildCard, QuickSearch, AboutDialog];

/** Fetches the files the project screen draws with, before it is drawn. */
export function loadAppScreen(): void {
  void Workspace.load();
  void Sidebar.load();
}

/** Fetches every part's file; resolves once all have settled. */
export function loadAllParts(): Promise<void> {
  return Promise.all(ALL.map((p) => p.load())).then(() => undefined);
}

// Parts of the interface that the first screen does without. Each is a file of its own in the
// build, served like the rest from the app's own origin, and fetched the first time it is drawn or
// once the first screen has painted, whichever comes first.

import { Component, memo, Suspense, use, type ComponentProps, type ComponentType, type ReactNode } from 'react';
import type { Bridge as BridgeView } from '../dashboard/Bridge';
import type { DecisionsPanel as DecisionsView } from '../decisions/DecisionsPanel';
import type { AboutDialog as AboutView } from '../onboarding/AboutDialog';
import type { Settings as SettingsView } from '../onboarding/Settings';
import type { Setup as SetupView } from '../onboarding/Setup';
import type { BuildCard as BuildCardView, PlanPreview as PlanPreviewView } from '../render/Previews';
import type { QuickSearch as QuickSearchView } from '../sidebar/QuickSearch';
import type { Sidebar as SidebarView } from '../sidebar/Sidebar';
import type { Workspace as WorkspaceView } from './Workspace';
import { FALLBACK_SENTENCES } from '../plain/sentences';
import { noteToLog } from '../plain/plainWords';

/** What a part's file failed with; other errors pass through the part's boundary. */
export class PartLoadError extends Error {}

type Loading<T> = Promise<T> & { status?: 'pending' | 'fulfilled' | 'rejected'; value?: T; reason?: unknown };

export type Part<P> = ((props: P) => ReactNode) & { load: () => Promise<unknown> };

/** How long a file that did not load is left alone before it is asked for again. */
export const PART_RETRY_MS = 10_000;

/**
 * A component drawn from a file fetched on first use. Until the file is in, it suspends to the
 * nearest Suspense boundary; a file that cannot be had throws a PartLoadError, and is asked for
 * again by the first drawing after `retryMs`.
 */
export function lazyPart<P extends object>(
  name: string,
  load: () => Promise<ComponentType<P>>,
  retryMs = PART_RETRY_MS,
): Part<P> {
  let loading: Loading<ComponentType<P>> | null = null;
  let failedAt = 0;
  const start = (): Loading<ComponentType<P>> => {
    // The failure is kept a while, so that the boundary's own drawing after it does not ask again.
    if (loading?.status === 'rejected' && Date.now() - failedAt >= retryMs) loading = null;
    if (loading) return loading;
    const p: Loading<ComponentType<P>> = load().catch((reason: unknown) => {
      noteToLog(`The interface's part ${name} did not load: ${reason instanceof Error ? reason.message : String(reason)}`);
      throw new PartLoadError(name);
    });
    // Marked the way React's use() reads a settled promise, so a loaded part draws at once.
    p.status = 'pending';
    p.then(
      (value) => {
        p.status = 'fulfilled';
        p.value = value;
      },
      (reason: unknown) => {
        p.status = 'rejected';
        p.reason = reason;
        failedAt = Date.now();
      },
    );
    loading = p;
    return p;
  };
  function Drawn(props: P): ReactNode {
    const Loaded = use(start() as Promise<ComponentType<P>>);
    return <Loaded {...props} />;
  }
  Drawn.displayName = name;
  return Object.assign(Drawn, { load: () => start().catch(() => undefined) });
}

interface BoundaryProps {
  children: ReactNode;
  /** Shown in place of a part whose file did not load, in place of the sentence; it tries again later. */
  failed?: ReactNode;
  retryMs?: number;
}

/** Shows one plain sentence, or the part's own stand-in, in place of a part whose file did not load. */
export class PartBoundary extends Component<BoundaryProps, { error: unknown }> {
  state: { error: unknown } = { error: null };
  private retry: ReturnType<typeof setTimeout> | undefined;

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown) {
    if (!(error instanceof PartLoadError) || this.props.failed === undefined) return;
    clearTimeout(this.retry);
    this.retry = setTimeout(() => this.setState({ error: null }), this.props.retryMs ?? PART_RETRY_MS);
  }

  componentWillUnmount() {
    clearTimeout(this.retry);
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    if (!(error instanceof PartLoadError)) throw error;
    if (this.props.failed !== undefined) return this.props.failed;
    return (
      <p className="murn-part-failed" role="alert" data-part-failed="">
        {FALLBACK_SENTENCES.partMissing}
      </p>
    );
  }
}

/**
 * A part with its own boundary: `fallback` stands in while its file loads. A part given a stand-in
 * keeps it when the file does not load, and tries again later.
 */
export function inPlace<P extends object>(
  part: Part<P>,
  fallback?: (props: P) => ReactNode,
  retryMs = PART_RETRY_MS,
) {
  const Placed = (props: P) => {
    const Drawn = part;
    const standIn = fallback ? fallback(props) : null;
    return (
      <PartBoundary failed={fallback ? standIn : undefined} retryMs={retryMs}>
        <Suspense fallback={standIn}>
          <Drawn {...props} />
        </Suspense>
      </PartBoundary>
    );
  };
  return Object.assign(Placed, { load: part.load });
}

type MarkdownProps = { text: string; className?: string };

const mdClass = (className?: string) => (className ? `murn-md ${className}` : 'murn-md');

/** Setup suspends to the first screen's own boundary, so the screen shows only once it is whole. */
export const Setup = lazyPart<ComponentProps<typeof SetupView>>('Setup', () =>
  import('../onboarding/Setup').then((m) => m.Setup),
);

// The project screen's sidebar and workspace (the conversation with its engine and composer)
// suspend to the screen's boundary as Setup does: the app is shown whole or not at all.
export const Workspace = lazyPart<ComponentProps<typeof WorkspaceView>>('Workspace', () =>
  import('./Workspace').then((m) => m.Workspace),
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
export const DecisionsPanel = inPlace(
  lazyPart<ComponentProps<typeof DecisionsView>>('DecisionsPanel', () =>
    import('../decisions/DecisionsPanel').then((m) => m.DecisionsPanel),
  ),
);
export const PlanPreview = inPlace(
  lazyPart<ComponentProps<typeof PlanPreviewView>>('PlanPreview', () =>
    import('../render/Previews').then((m) => m.PlanPreview),
  ),
);
export const BuildCard = inPlace(
  lazyPart<ComponentProps<typeof BuildCardView>>('BuildCard', () => import('../render/Previews').then((m) => m.BuildCard)),
);
// Until the renderer is in, a message shows as its plain text.
const markdown = lazyPart<MarkdownProps>('Markdown', () => import('../render/Markdown').then((m) => m.Markdown));
export const Markdown = memo(
  inPlace(markdown, ({ text, className }) => (
    <div className={mdClass(className)}>
      <p style={{ whiteSpace: 'pre-wrap' }}>{text}</p>
    </div>
  )),
);

// The Markdown renderer first: nearly every thread needs it.
const ALL = [markdown, Workspace, Sidebar, Setup, Settings, Bridge, DecisionsPanel, PlanPreview, BuildCard, QuickSearch, AboutDialog];

/** Fetches the files the project screen draws with, before it is drawn. */
export function loadAppScreen(): void {
  void Workspace.load();
  void Sidebar.load();
}

/** Fetches every part's file; resolves once all have settled. */
export function loadAllParts(): Promise<void> {
  return Promise.all(ALL.map((p) => p.load())).then(() => undefined);
}

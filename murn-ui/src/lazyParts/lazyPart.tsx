// How a part of the interface that the first screen does without is drawn: from a file of its own
// in the build, served like the rest from the app's own origin, and fetched the first time it is
// drawn or once the first screen has painted, whichever comes first.

import { Component, Suspense, use, type ComponentType, type ReactNode } from 'react';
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

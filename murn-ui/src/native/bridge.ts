// The one way the page reaches the native side: named commands over the
// shell's message handler, and the menu events the shell emits into the page.

type Handler = (payload: unknown) => void;

interface MurnMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

export interface EventRegistry {
  emit(event: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { murn?: MurnMessageHandler } };
    __murn?: EventRegistry;
  }
}

const listeners = new Map<string, Set<Handler>>();

// The shell calls `window.__murn && window.__murn.emit(name, payload)`.
const registry: EventRegistry = {
  emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`handler for ${event} failed`, err);
      }
    }
  },
};

export function installEventRegistry(): void {
  if (typeof window !== 'undefined') window.__murn = registry;
}

installEventRegistry();

// A rejection carries the native side's one text; anything else the web view
// hands back (an Error, nothing) is turned into text here.
function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    return String((reason as { message: unknown }).message);
  }
  return reason === undefined || reason === null ? '' : String(reason);
}

/** Calls one native command. Resolves with its JSON answer; rejects with its failure text. */
export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.murn : undefined;
  if (!handler) throw 'The command bridge is not available.';
  try {
    const answer = await handler.postMessage({ cmd: name, args });
    return (answer === undefined ? null : answer) as T;
  } catch (reason) {
    throw failureText(reason);
  }
}

/**
 * Registers a handler for one native event. Resolves with the operation that
 * removes it again. `target` names a window; this shell has only the main one.
 */
export function listenToEvent(
  event: string,
  handler: Handler,
  _target?: string,
): Promise<() => void> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  // Wrapped so that the same function registered twice stays two listeners.
  const entry: Handler = (payload) => handler(payload);
  set.add(entry);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(entry);
  });
}

export const MENU_EVENTS = [
  'menu://new-project',
  'menu://open-project',
  'menu://open-recent',
  'menu://api-keys',
  'menu://your-name',
  'menu://toggle-decisions',
] as const;
export type MenuEvent = (typeof MENU_EVENTS)[number];

// The notice that a project's decisions changed: the panel reloads on it.

const EVENT = 'murn:decisions-changed';

export function raiseDecisionsChanged(projectId: string): void {
  window.dispatchEvent(new CustomEvent(EVENT, { detail: projectId }));
}

export function onDecisionsChanged(projectId: string, listener: () => void): () => void {
  const handler = (e: Event) => {
    if ((e as CustomEvent<string>).detail === projectId) listener();
  };
  window.addEventListener(EVENT, handler);
  return () => window.removeEventListener(EVENT, handler);
}

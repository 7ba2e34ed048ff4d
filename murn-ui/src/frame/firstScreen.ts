import { useEffect } from 'react';

// Dispatched on window once, after the first screen past loading is committed. Nothing in the
// interface listens; test builds of the shell measure start-up by it.
export const FIRST_SCREEN_EVENT = 'murn:first-screen';

let announced = false;

export function useFirstScreenSignal(shown: boolean): void {
  useEffect(() => {
    if (!shown || announced) return;
    announced = true;
    window.dispatchEvent(new Event(FIRST_SCREEN_EVENT));
  }, [shown]);
}

export function resetFirstScreenSignalForTests(): void {
  announced = false;
}

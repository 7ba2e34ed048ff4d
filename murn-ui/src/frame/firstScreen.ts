import { useLayoutEffect } from 'react';
import {
  askFirstScreenData as askData,
  takeFirstScreenData as takeData,
  type FirstScreenData,
} from './firstAsk';
import { chooseScreen } from './layout';
import { loadAppScreen } from '../lazyParts/screens';

// Dispatched on window once, after the first screen past loading is committed. Nothing in the
// interface listens; test builds of the shell measure start-up by it.
export const FIRST_SCREEN_EVENT = 'murn:first-screen';

let announced = false;

/**
 * Rendered beside the first screen inside its Suspense boundary, so it commits only with a screen
 * that is whole. The announcement is made as the screen is committed, before the browser draws it;
 * `afterPaint` runs once, two frames after it.
 */
export function FirstScreenSignal({ afterPaint }: { afterPaint?: () => void }): null {
  useLayoutEffect(() => {
    if (announced) return;
    announced = true;
    window.dispatchEvent(new Event(FIRST_SCREEN_EVENT));
    if (afterPaint && typeof requestAnimationFrame === 'function') {
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(afterPaint, 0)));
    }
    // Once per page: a later afterPaint is not wanted.
  }, []);
  return null;
}

export function resetFirstScreenSignalForTests(): void {
  announced = false;
}

export { answersSoFar, firstAnswersIn, type ChoosingAnswers, type FirstScreenData } from './firstAsk';

// Asked data already hooked up to fetch the project screen's files.
const fetching = new WeakSet<FirstScreenData>();

/** The data, with the project screen's files fetched once its answers say that screen is the one
 * to show, while its projects are still on their way; hooked up once, however often it passes. */
function fetchingTheAppScreen(data: FirstScreenData): FirstScreenData {
  if (fetching.has(data)) return data;
  fetching.add(data);
  Promise.all([data.founder, data.keys]).then(
    ([founder, keys]) => chooseScreen(founder, keys.length > 0, false) === 'app' && loadAppScreen(),
    () => undefined,
  );
  return data;
}

/** Asks for the first screen's data before the interface has drawn anything (or takes up what the
 * page's first script asked). */
export function askFirstScreenData(): void {
  fetchingTheAppScreen(askData());
}

/** The answers asked for at start, taken once; a frame mounted later asks again. */
export function takeFirstScreenData(): FirstScreenData {
  return fetchingTheAppScreen(takeData());
}

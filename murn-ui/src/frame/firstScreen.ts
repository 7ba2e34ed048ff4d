import { useLayoutEffect } from 'react';
import { founderGet, keychainList, listProjectsChecked } from '../native/commands';
import type { Founder, ProjectListItem } from '../native/types';
import { chooseScreen } from './layout';
import { loadAppScreen } from './parts';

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

/** What the first screen waits for; every call is made at once. */
export interface FirstScreenData {
  founder: Promise<Founder>;
  keys: Promise<string[]>;
  projects: Promise<{ ok: boolean; projects: ProjectListItem[] }>;
}

/** The two answers the screen is chosen by, each once it has come in (a failed one stays absent). */
export interface ChoosingAnswers {
  founder?: Founder;
  hasKeys?: boolean;
}

let asked: FirstScreenData | null = null;
let askedAnswers: ChoosingAnswers = {};

function ask(): FirstScreenData {
  const data = { founder: founderGet(), keys: keychainList(), projects: listProjectsChecked() };
  // A failure is the taker's to handle; until then it is not an unhandled rejection.
  const answers: ChoosingAnswers = {};
  askedAnswers = answers;
  data.founder.then(
    (founder) => void (answers.founder = founder),
    () => undefined,
  );
  data.keys.then(
    (keys) => void (answers.hasKeys = keys.length > 0),
    () => undefined,
  );
  // The project screen's files are fetched once the answers say it is the one to show, while
  // its projects are still on their way.
  Promise.all([data.founder, data.keys]).then(
    ([founder, keys]) => chooseScreen(founder, keys.length > 0, false) === 'app' && loadAppScreen(),
    () => undefined,
  );
  return data;
}

/** Asks for the first screen's data before the interface has drawn anything. */
export function askFirstScreenData(): void {
  asked ??= ask();
}

/**
 * Waits until the answers asked for at start that choose the screen are in, or failed, or
 * `limitMs` has passed. Drawn after them, React's first commit is that screen, not loading.
 */
export function firstAnswersIn(limitMs: number): Promise<void> {
  const data = asked;
  if (!data) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    void Promise.allSettled([data.founder, data.keys]).then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

/** Of the answers asked for at start and not yet taken, those already in. */
export function answersSoFar(): ChoosingAnswers {
  return asked ? askedAnswers : {};
}

/** The answers asked for at start, taken once; a frame mounted later asks again. */
export function takeFirstScreenData(): FirstScreenData {
  const data = asked ?? ask();
  asked = null;
  return data;
}

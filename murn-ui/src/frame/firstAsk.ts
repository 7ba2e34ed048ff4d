// The three answers the first screen waits for, asked once as early as the page can: this module
// needs only the bridge, so the page's first script asks them before the interface has loaded.

import { founderGet, keychainList, listProjectsChecked } from '../native/startCommands';
import type { Founder, ProjectListItem } from '../native/types';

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
  return data;
}

/** Asks for the first screen's data, unless it was asked for and not taken yet. */
export function askFirstScreenData(): FirstScreenData {
  asked ??= ask();
  return asked;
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

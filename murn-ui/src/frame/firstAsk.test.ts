import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { askFirstScreenData as askEarly } from './firstAsk';
import { answersSoFar, askFirstScreenData, takeFirstScreenData } from './firstScreen';

const FIRST = ['founder_get', 'keychain_list', 'list_projects'];
let bridge: FakeBridge;

function answering(): FakeBridge {
  return installFakeBridge({
    founder_get: () => ({ name: 'Ann', email: '', asked: true }),
    keychain_list: () => ['groq'],
    list_projects: () => [],
  });
}

afterEach(() => {
  takeFirstScreenData();
  bridge.uninstall();
});

describe('the answers the page\'s first script asks for', () => {
  it('are asked once and taken up by the interface, not asked again', async () => {
    bridge = answering();
    const early = askEarly();
    askEarly();
    askFirstScreenData();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(FIRST);
    await Promise.all([early.founder, early.keys]);
    expect(answersSoFar()).toEqual({ founder: { name: 'Ann', email: '', asked: true }, hasKeys: true });
    expect(takeFirstScreenData()).toBe(early);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(FIRST);
  });

  it('are asked afresh by a frame drawn after they were taken', async () => {
    bridge = answering();
    const early = askEarly();
    takeFirstScreenData();
    expect(answersSoFar()).toEqual({});
    const later = takeFirstScreenData();
    expect(later).not.toBe(early);
    expect(bridge.calls.map((c) => c.cmd)).toEqual([...FIRST, ...FIRST]);
    await later.founder;
  });
});

import { cleanup, render, waitFor } from '@testing-library/react';
import { Component, Suspense, useEffect, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { FALLBACK_SENTENCES } from '../plain/sentences';
import { FIRST_SCREEN_EVENT, FirstScreenSignal, resetFirstScreenSignalForTests, takeFirstScreenData } from '../frame/firstScreen';
import { inPlace, lazyPart, PartBoundary } from './lazyPart';
import { Sidebar, Workspace } from './screens';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const Hello = ({ name }: { name: string }) => <p data-hello="">Hello {name}</p>;

// Drawn as the page draws, outside act(): a part waiting for its file is picked up again when the
// file comes in.
const roots: Root[] = [];
function draw(node: ReactNode): HTMLElement {
  const container = document.body.appendChild(document.createElement('div'));
  const root = createRoot(container);
  roots.push(root);
  root.render(node);
  return container;
}

const actFlag = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
let bridge: FakeBridge;
beforeEach(() => {
  actFlag.IS_REACT_ACT_ENVIRONMENT = false;
  bridge = installFakeBridge({ ui_note: () => null });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  for (const root of roots.splice(0)) root.unmount();
  document.body.innerHTML = '';
  actFlag.IS_REACT_ACT_ENVIRONMENT = true;
  cleanup();
  bridge.uninstall();
});

describe('lazyPart', () => {
  it('stands in with the fallback until its file is in, then draws, and later at once', async () => {
    const file = deferred<typeof Hello>();
    const load = vi.fn(() => file.promise);
    const Part = lazyPart('Hello', load);
    const container = draw(
      <Suspense fallback={<i data-waiting="" />}>
        <Part name="Ann" />
      </Suspense>,
    );
    await waitFor(() => expect(container.querySelector('[data-waiting]')).not.toBeNull());
    file.resolve(Hello);
    await waitFor(() => expect(container.textContent).toBe('Hello Ann'));
    // Once in, the part draws at once, with no fallback in between.
    actFlag.IS_REACT_ACT_ENVIRONMENT = true;
    const again = render(
      <Suspense fallback={<i data-waiting="" />}>
        <Part name="Bo" />
      </Suspense>,
    );
    expect(again.container.innerHTML).toBe('<p data-hello="">Hello Bo</p>');
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('shows one plain sentence, not an empty window, when its file does not load, and logs why', async () => {
    const file = deferred<typeof Hello>();
    const load = vi.fn(() => file.promise);
    const Part = lazyPart('Hello', load);
    const container = draw(
      <PartBoundary>
        <Suspense fallback={null}>
          <Part name="Ann" />
        </Suspense>
      </PartBoundary>,
    );
    await waitFor(() => expect(load).toHaveBeenCalled());
    file.reject(new TypeError('Importing a module script failed.'));
    await waitFor(() => expect(container.querySelector('[role="alert"]')).toHaveTextContent(FALLBACK_SENTENCES.partMissing));
    expect(bridge.callsOf('ui_note')).toEqual([
      { message: "The interface's part Hello did not load: Importing a module script failed." },
    ]);
  });

  it('keeps a part with a stand-in on its stand-in when its file fails, and tries the file again later', async () => {
    const files = [deferred<typeof Hello>(), deferred<typeof Hello>()];
    const load = vi.fn(() => files[load.mock.calls.length - 1].promise);
    const Placed = inPlace(lazyPart('Hello', load, 300), ({ name }: { name: string }) => <p data-plain="">{name}</p>, 300);
    const container = draw(
      <>
        <Placed name="first" />
        <Placed name="second" />
      </>,
    );
    await waitFor(() => expect(container.querySelectorAll('[data-plain]')).toHaveLength(2));
    files[0].reject(new TypeError('Importing a module script failed.'));
    await waitFor(() => expect(bridge.callsOf('ui_note')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 5));
    // The plain text stays; no sentence of failure takes its place.
    expect(container.textContent).toBe('firstsecond');
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
    // Later the file is asked for again, once for both, and then the part draws.
    await waitFor(() => expect(load).toHaveBeenCalledTimes(2));
    files[1].resolve(Hello);
    await waitFor(() => expect(container.textContent).toBe('Hello firstHello second'));
    expect(load).toHaveBeenCalledTimes(2);
  });

  it('leaves an error of the drawn part itself to the boundaries above', () => {
    const Broken = (): never => {
      throw new Error('bug');
    };
    class Outer extends Component<{ children: ReactNode }, { error: string | null }> {
      state = { error: null };
      static getDerivedStateFromError(error: Error) {
        return { error: error.message };
      }
      render() {
        return this.state.error ? <p data-outer="">{this.state.error}</p> : this.props.children;
      }
    }
    const { container } = render(
      <Outer>
        <PartBoundary>
          <Broken />
        </PartBoundary>
      </Outer>,
    );
    expect(container.innerHTML).toBe('<p data-outer="">bug</p>');
  });
});

describe('FirstScreenSignal', () => {
  it('announces a screen only once the parts it draws are in', async () => {
    resetFirstScreenSignalForTests();
    const seen: string[] = [];
    const listener = () => seen.push(document.querySelector('[data-hello]') ? 'whole' : 'not yet');
    window.addEventListener(FIRST_SCREEN_EVENT, listener);
    try {
      const file = deferred<typeof Hello>();
      const Part = lazyPart('Hello', () => file.promise);
      const container = draw(
        <Suspense fallback={<div className="murn-loading" />}>
          <Part name="Ann" />
          <FirstScreenSignal />
        </Suspense>,
      );
      await waitFor(() => expect(container.querySelector('.murn-loading')).not.toBeNull());
      await new Promise((r) => setTimeout(r, 50));
      expect(seen).toEqual([]);
      file.resolve(Hello);
      await waitFor(() => expect(seen).toEqual(['whole']));
    } finally {
      window.removeEventListener(FIRST_SCREEN_EVENT, listener);
    }
  });

  // What runs after the commit may run after the browser has drawn it; the announcement may not.
  it('announces as the screen is committed, before the screen\'s later work runs', async () => {
    resetFirstScreenSignalForTests();
    let laterWorkDone = false;
    const seen: boolean[] = [];
    const listener = () => seen.push(laterWorkDone);
    const Screen = () => {
      useEffect(() => void (laterWorkDone = true), []);
      return <p data-screen="">screen</p>;
    };
    window.addEventListener(FIRST_SCREEN_EVENT, listener);
    try {
      draw(
        <>
          <Screen />
          <FirstScreenSignal />
        </>,
      );
      await waitFor(() => expect(laterWorkDone).toBe(true));
      expect(seen).toEqual([false]);
    } finally {
      window.removeEventListener(FIRST_SCREEN_EVENT, listener);
    }
  });
});

describe('the first screen\'s answers', () => {
  // The project list never answers here: the project screen's files must be on their way before it.
  it.each([
    ['a named founder with a key', { name: 'Ann', email: '', asked: true }, ['deepseek'], true],
    ['a founder with no name yet', { name: '', email: '', asked: false }, ['deepseek'], false],
    ['a named founder with no key', { name: 'Ann', email: '', asked: true }, [], false],
    ['no founder answer', null, ['deepseek'], false],
  ])('fetch the project screen\'s files for %s only when it is the screen shown', async (_, founder, keys, fetched) => {
    const workspace = vi.spyOn(Workspace, 'load').mockResolvedValue(undefined);
    const sidebar = vi.spyOn(Sidebar, 'load').mockResolvedValue(undefined);
    bridge
      .on('founder_get', () => {
        if (founder === null) throw 'The profile could not be read.';
        return founder;
      })
      .on('keychain_list', () => keys)
      .on('list_projects', () => new Promise(() => undefined));
    const data = takeFirstScreenData();
    await Promise.allSettled([data.founder, data.keys]);
    await new Promise((r) => setTimeout(r, 0));
    expect([workspace.mock.calls.length, sidebar.mock.calls.length]).toEqual(fetched ? [1, 1] : [0, 0]);
  });
});

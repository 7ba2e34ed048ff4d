import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { Bridge } from './Bridge';
import type { BridgeData } from './bridgeView';

const NOW = new Date(2026, 11, 16, 19, 0, 0);
const clock = () => NOW;
const data: BridgeData = {
  founder_name: 'Ada',
  projects: [{ id: 'p1', name: 'Bakery site', threads: [{ id: 't1', title: 'Menu', messages: [{ role: 'user', content: 'Menu', sent_at: NOW.toISOString() }], cycles: [] }], decisions: [] }],
  ledger: [{ time: new Date(2026, 11, 16, 9).toISOString(), model: 'm', project_id: 'p1', cost_usd: 10.8 }],
  rates: { date: '2026-12-15', base: 'EUR', rates: { USD: 1.08, GBP: 0.85 } },
};

let bridge: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  bridge = installFakeBridge({ bridge_read: () => data });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

const show = () =>
  render(
    <Bridge
      projects={[{ id: 'p1', name: 'Bakery site' }]}
      working={{}}
      onOpenThread={() => undefined}
      onOpenProject={() => undefined}
      onOpenNote={() => undefined}
      now={clock}
    />,
  );
const today = () => document.querySelector('[data-money-figure="Today"] strong')!.textContent;

describe('the Bridge', () => {
  it('stores the chosen currency and shows the money in it', async () => {
    show();
    await screen.findByText('Good evening, Ada');
    expect(bridge.callsOf('bridge_read')).toEqual([{ projects: [{ id: 'p1', name: 'Bakery site' }] }]);
    expect(today()).toBe('$10.80');
    await userEvent.click(screen.getByRole('button', { name: 'USD' }));
    await userEvent.click(document.querySelector('[data-currency="GBP"]')!);
    expect(today()).toBe('£8.50');
    expect(localStorage.getItem('murn.currency')).toBe('GBP');
    expect(document.querySelector('[data-money-converted]')!.textContent).toBe(
      'Converted from US dollars at the European Central Bank rate of 15 Dec.',
    );
    cleanup();
    show();
    await screen.findByText('Good evening, Ada');
    expect(today()).toBe('£8.50');
  });

  it('closes the currency list with Escape and gives the focus back to its button', async () => {
    show();
    await screen.findByText('Good evening, Ada');
    const button = document.querySelector<HTMLElement>('[data-currency-button]')!;
    button.focus();
    await userEvent.keyboard('{Enter}');
    expect(document.querySelector('[data-currency-list]')).not.toBeNull();
    await userEvent.keyboard('{Escape}');
    expect(document.querySelector('[data-currency-list]')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('says it could not read the projects, with no cards, and asks again on focus', async () => {
    bridge.fail('bridge_read', 'Failed');
    show();
    expect(await screen.findByText("I couldn't read your projects just now.")).toBeInTheDocument();
    expect(document.querySelector('[data-card]')).toBeNull();
    bridge.on('bridge_read', () => data);
    await act(async () => window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(document.querySelector('[data-card="money"]')).not.toBeNull());
  });

  it('paints a ledger of 100,000 lines (the time is printed, not judged)', async () => {
    const ledger = Array.from({ length: 100_000 }, (_, i) => ({
      time: new Date(NOW.getTime() - i * 60_000).toISOString(),
      model: ['claude-sonnet-4-5', 'gpt-5', 'gemini-2.5-pro'][i % 3],
      project_id: i % 4 === 0 ? null : 'p1',
      cost_usd: i % 50 === 0 ? null : 0.002 + (i % 7) * 0.001,
    }));
    let answered = 0;
    bridge.on('bridge_read', () => {
      answered = performance.now();
      return { ...data, ledger };
    });
    show();
    await screen.findByText('Counting since', { exact: false });
    console.log(`Bridge with 100,000 ledger lines: ${(performance.now() - answered).toFixed(0)} ms from the answer to the rendered screen (jsdom)`);
  });
});

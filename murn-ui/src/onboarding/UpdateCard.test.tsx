import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { STORAGE_KEYS } from '../frame/storage';
import { UpdateCard } from './UpdateCard';

let bridge: FakeBridge;
let offered = '1.2.0';
beforeEach(() => {
  localStorage.clear();
  bridge = installFakeBridge({
    update_notice_check: (a) =>
      a.dismissed === offered
        ? null
        : { version: offered, title: 'New', text: 'Quicker builds.', image_data: 'data:image/png;base64,xx', download_url: 'https://x.invalid/d' },
    open_update_download: () => null,
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 10)));

describe('UpdateCard, dismissing', () => {
  it('keeps a dismissed version away and shows a newer one', async () => {
    render(<UpdateCard />);
    await settle();
    fireEvent.click(screen.getByText('Later'));
    expect(localStorage.getItem(STORAGE_KEYS.updateDismissed)).toBe('1.2.0');
    expect(screen.queryByText('Later')).toBeNull();
    cleanup();
    render(<UpdateCard />);
    await settle();
    expect(bridge.callsOf('update_notice_check').at(-1)).toEqual({ dismissed: '1.2.0' });
    expect(screen.queryByText('Later')).toBeNull();
    cleanup();
    offered = '1.3.0';
    render(<UpdateCard />);
    await settle();
    expect(screen.getByText('Quicker builds.')).toBeTruthy();
  });

  it('hides a broken image and keeps room beside the title', async () => {
    offered = '2.0.0';
    const { container } = render(<UpdateCard />);
    await settle();
    fireEvent.error(container.querySelector('.murn-update-image')!);
    expect(container.querySelector('.murn-update-image')).toBeNull();
    expect((container.querySelector('[data-update-title]') as HTMLElement).style.paddingRight).toBe('24px');
  });

  it('sends a stored version only when it has the right form', async () => {
    localStorage.setItem(STORAGE_KEYS.updateDismissed, 'v1');
    render(<UpdateCard />);
    await settle();
    expect(bridge.callsOf('update_notice_check')[0]).toEqual({ dismissed: null });
  });
});

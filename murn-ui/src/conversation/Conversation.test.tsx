import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { Conversation } from './Conversation';
import { OFFER_NOT_SAVED, OFFER_SAVED, OFFER_SAVING, OFFER_WITHDRAWN, offerCardLine, offerOutcomes } from './decisionFlow';
import { ConversationEngine } from './engine';
import { raiseDecisionsChanged, resetQueuesForTests } from './jobQueue';
import { buildBlock, OFFER_REPLY_LINE } from './replies';
import type { Message } from './types';

const proposal = { title: 'Use Inter for headings', decision: 'Headings use Inter.', rationale: 'It reads well.' };
const built = buildBlock(proposal.title, proposal.decision, proposal.rationale);
const BLOCK = built.ok ? built.text : '';
const SAVED = "Saved as your decision, word for word. It's in your project's history too.";

let bridge: FakeBridge;
let listed: unknown[];
const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
};
const cardLine = () => document.querySelector('[data-decision-offer] .murn-offer-reply')?.textContent;

beforeEach(() => {
  resetQueuesForTests();
  listed = [];
  bridge = installFakeBridge({
    keychain_list: () => ['openai'],
    session_list: () => [],
    session_save: (a) => ({ session_id: a.sessionId, status: 'saved' }),
    ui_note: () => null,
    truth_list_decisions: () => ({ decisions: listed }),
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('the decision card', () => {
  it('asks while open, then says it was saved, then that it was undone', async () => {
    bridge
      .on('chat_send', () => ({ content: '', provider: 'openai', proposal }))
      .on('truth_create_decision', (a) => {
        const draft = a.draft as { confirmation: object };
        listed = [{ id: 'd1', status: 'active', confirmation: draft.confirmation }];
        return { id: 'd1', history: { saved: true, commit: 'abc', code: null, reason: null } };
      });
    const e = new ConversationEngine('p1', '/p');
    await e.start();
    render(<Conversation engine={e} />);
    await act(async () => {
      e.send('Which font?');
      await flush();
    });
    expect(cardLine()).toBe(OFFER_REPLY_LINE);
    await act(async () => {
      e.send('yes');
      await flush();
    });
    expect(cardLine()).toBe(OFFER_SAVED);
    listed = [{ ...(listed[0] as object), status: 'archived' }];
    await act(async () => {
      raiseDecisionsChanged('p1');
      await flush();
    });
    expect(cardLine()).toBe(OFFER_WITHDRAWN);
  });

  it('tells a saved and later undone decision in a thread read back after a restart', async () => {
    const repliedAt = '2026-12-14T10:00:05.000Z';
    listed = [{ id: 'd1', status: 'archived', confirmation: { reply: 'yes', replied_at: repliedAt, thread_id: 't-1', via: 'reply', shown_text: BLOCK } }];
    bridge.on('session_list', () => [{ id: 't-1' }]).on('session_load', () => ({
      title: 'Fonts',
      provider: 'openai',
      model: 'gpt-5.5',
      messages: [
        { role: 'user', content: 'Which font?', sent_at: '2026-12-14T10:00:00.000Z' },
        { role: 'assistant', content: BLOCK, sent_at: '2026-12-14T10:00:01.000Z' },
        { role: 'user', content: 'yes', sent_at: repliedAt },
        { role: 'assistant', content: SAVED, sent_at: '2026-12-14T10:00:06.000Z' },
      ],
    }));
    const e = new ConversationEngine('p1', '/p');
    await e.start();
    render(<Conversation engine={e} />);
    await act(flush);
    expect(cardLine()).toBe(OFFER_WITHDRAWN);
  });

  it('reads what became of each offer from the thread', () => {
    const a = (content: string): Message => ({ role: 'assistant', content });
    const u = (content: string, extra: Partial<Message> = {}): Message => ({ role: 'user', content, sentAt: 't', ...extra });
    const line = (msgs: Message[]) => {
      const o = offerOutcomes(msgs).get(0)!;
      return offerCardLine(o, 'th', BLOCK, null);
    };
    expect(line([a(BLOCK)])).toBeNull();
    expect(line([a(BLOCK), u('ok thanks'), a('Was that a yes? Reply yes to save it.')])).toBeNull();
    expect(line([a(BLOCK), u('yes')])).toBe(OFFER_SAVING);
    expect(line([a(BLOCK), u('yes'), a(SAVED)])).toBe(OFFER_SAVED);
    expect(line([a(BLOCK), u('yes', { sendStopped: true })])).toBe(OFFER_NOT_SAVED);
    expect(line([a(BLOCK), u('tell me more'), a('Not saved. Just ask if you want it offered again.'), a('Sure.')])).toBe(
      OFFER_NOT_SAVED,
    );
    expect(
      line([a(BLOCK), u('yes'), a("I couldn't save that decision, so nothing was saved. Just ask if you want it offered again.")]),
    ).toBe(OFFER_NOT_SAVED);
  });
});

describe('pressing "Yes, build"', () => {
  it('leaves the keyboard in the box when the build waits behind another thread\'s', async () => {
    const plan = {
      id: 'bp-1', title: 'Contact form', summary: "I'll add a contact form.", done_line: 'the form sends',
      request: 'Add a form', steps: [{ order: 1, title: 'Add', files_to_create: [], files_to_modify: ['index.html'] }],
      decision: null,
    };
    bridge.on('architect_plan', () => ({ blueprint: plan, error: null })).on('executor_run', () => new Promise(() => undefined));
    const e = new ConversationEngine('p1', '/p');
    await e.start();
    const { container } = render(<Conversation engine={e} />);
    const yes = () => container.querySelector('[data-action-button="Yes, build"]') as HTMLButtonElement;
    await act(async () => {
      e.send('/plan Add a form');
      await flush();
    });
    await act(async () => {
      fireEvent.click(yes());
      await flush();
    });
    await act(async () => {
      e.startNewThread();
      e.send('/plan Add a form');
      await flush();
    });
    // A click gives the button the focus; the button goes once the build is asked for.
    yes().focus();
    await act(async () => {
      fireEvent.click(yes());
      await flush();
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    });
    expect(container.querySelector('[data-waiting-line]')).not.toBeNull();
    expect(document.activeElement).toBe(container.querySelector('[data-composer-input]'));
  });
});

describe('the newest line', () => {
  const observers: Array<{ cb: ResizeObserverCallback; target: Element | null }> = [];
  const real = globalThis.ResizeObserver;
  beforeEach(() => {
    observers.length = 0;
    globalThis.ResizeObserver = class {
      private entry: { cb: ResizeObserverCallback; target: Element | null };
      constructor(cb: ResizeObserverCallback) {
        this.entry = { cb, target: null };
        observers.push(this.entry);
      }
      observe(target: Element) {
        this.entry.target = target;
      }
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
  });
  afterEach(() => {
    globalThis.ResizeObserver = real;
  });

  // jsdom lays nothing out: the scroller's heights are set by hand.
  function metrics(el: HTMLElement, height: number, client = 400) {
    Object.defineProperty(el, 'scrollHeight', { configurable: true, value: height });
    Object.defineProperty(el, 'clientHeight', { configurable: true, value: client });
  }
  const grow = (column: Element) => {
    for (const o of observers) if (o.target === column) o.cb([], {} as ResizeObserver);
  };

  it.each([
    ['stays in sight when lines above it grow after they were drawn', false, 2000],
    ['is left alone once the founder has scrolled up to read', true, 300],
  ])('%s', async (_name, scrolledUp, expected) => {
    const e = new ConversationEngine('p1', '/p');
    await e.start();
    const { container } = render(<Conversation engine={e} />);
    const scroller = container.querySelector('.murn-chat-scroll') as HTMLElement;
    const column = container.querySelector('[data-chat-column]')!;
    metrics(scroller, 1000);
    scroller.scrollTop = 600;
    fireEvent.scroll(scroller);
    if (scrolledUp) {
      scroller.scrollTop = 300;
      fireEvent.scroll(scroller);
    }
    metrics(scroller, 2000);
    grow(column);
    expect(scroller.scrollTop).toBe(expected);
  });
});

// Time to the first render of a 1,000-message thread in the conversation
// column: a saved thread is opened and drawn until its messages are on screen.

import { act, render } from '@testing-library/react';
import { bench, describe } from 'vitest';
import { Conversation } from '../src/conversation/Conversation';
import { ConversationEngine } from '../src/conversation/engine';
import { installFakeBridge } from '../src/testing/fakeBridge';

const messages = Array.from({ length: 1000 }, (_, i) => ({
  role: i % 2 === 0 ? 'user' : 'assistant',
  content:
    i % 2 === 0
      ? `Question ${i}: could the header be a little calmer?`
      : `Answer ${i}. Here is **what I would change**:\n\n- the \`header\` colour\n- the [menu](https://example.org) spacing\n\n| part | change |\n|---|---|\n| logo | smaller |`,
  timestamp: '2026-01-01T10:00:00Z',
  sent_at: '2026-01-01T10:00:00Z',
}));

installFakeBridge({
  keychain_list: () => ['openai'],
  session_list: () => [{ id: 'long' }],
  session_load: () => ({ title: 'Long', provider: 'openai', model: 'gpt-5.5', messages }),
  ui_note: () => null,
});

describe('1,000-message thread', () => {
  bench(
    'open and draw until the newest message is on screen',
    async () => {
      const engine = new ConversationEngine('p', '/p');
      await engine.start();
      let unmount = () => undefined as void;
      await act(async () => {
        unmount = render(<Conversation engine={engine} />).unmount;
      });
      if (!document.body.textContent?.includes('Answer 999.')) throw new Error('the newest message was not drawn');
      unmount();
      engine.close();
    },
    { iterations: 10, warmupIterations: 2 },
  );
});

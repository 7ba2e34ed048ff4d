import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { Markdown } from './Markdown';
import { MessageView } from './MessageView';
import { BuildCard, testLine } from './Previews';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { RECORD_NOT_SAVED } from '../conversation/outcome';

const md = (text: string) => render(<Markdown text={text} />).container;

describe('message Markdown', () => {
  it('keeps only web links, and their words for every other address', () => {
    const c = md('[mail](mailto:a@b.c) [up](HTTPS://example.org) [rel](./x.html) [js](javascript:alert(1))');
    const links = [...c.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]);
    expect(links).toEqual([['up', 'HTTPS://example.org']]);
    expect(c.textContent).toContain('mail');
    expect(c.textContent).toContain('js');
  });

  it('never loads an image', () => {
    const c = md('![logo](https://x.org/a.png) ![](https://x.org/b.png) [![logo](https://x.org/a.png)](https://x.org) ![](rel.png)');
    expect(c.querySelectorAll('img')).toHaveLength(0);
    const links = [...c.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]);
    expect(links).toEqual([
      ['logo', 'https://x.org/a.png'],
      ['https://x.org/b.png', 'https://x.org/b.png'],
      ['logo', 'https://x.org'],
    ]);
  });

  it('resolves a reference whose case differs and hides the definition', () => {
    const c = md('See [the site][Home].\n\n[home]: https://example.org');
    expect(c.querySelector('a')?.getAttribute('href')).toBe('https://example.org');
    expect(c.textContent).not.toContain('[home]');
  });

  it('draws the warning and note emoji of its own sentences as icons, keeping the character', () => {
    const c = md("Done.\n\n⚠️ The plan wasn't saved with this build.");
    const glyph = c.querySelector('[data-glyph="warning"]');
    expect(glyph?.getAttribute('aria-label')).toBe('⚠️');
    expect(c.textContent).toContain("The plan wasn't saved with this build.");
  });

  it('shows raw HTML as text', () => {
    const c = md('<script>window.bad = 1</script>\n\n<img src=x onerror="window.bad=2">');
    expect(c.querySelector('script, img')).toBeNull();
    expect(c.textContent).toContain('<script>window.bad = 1</script>');
    expect((window as { bad?: number }).bad).toBeUndefined();
  });
});

describe('message views', () => {
  it('shows the stopped note over the failed one, and an old error in plain words', () => {
    render(
      <>
        <MessageView message={{ role: 'user', content: 'hi', sendFailed: true, sendStopped: true }} actionDisabled={false} onAction={() => undefined} />
        <MessageView
          message={{ role: 'assistant', content: 'Daemon returned HTTP 502 for /chat/send', isError: true }}
          actionDisabled={false}
          onAction={() => undefined}
        />
      </>,
    );
    expect(screen.getByText("You stopped this message, so it's left out of the conversation.")).toBeInTheDocument();
    expect(
      screen.getByText('Something went wrong while sending your message, so it got no answer. Send it again in a moment.'),
    ).toBeInTheDocument();
  });
});

describe('build card', () => {
  let bridge: FakeBridge;
  beforeEach(() => (bridge = installFakeBridge({ ui_note: () => null })));
  afterEach(() => {
    cleanup();
    bridge.uninstall();
  });

  it('says nothing changed for an empty result and reads missing counts as 0', () => {
    expect(testLine({ status: 'passed', output: 'other' })).toBe('The tests passed: 0 passed, 0 failed.');
  });

  it('shows a check that could not run as not checked, never as a changed record', async () => {
    bridge.fail('verify_receipt', 'Task join error: task 3 was cancelled');
    render(<BuildCard result={{ files_written: [], receipt: { id: 'r1' }, git_commit: null }} error={null} projectPath="/p" />);
    expect(
      await screen.findByText(/I couldn't check this record just now, so it isn't checked/),
    ).toBeInTheDocument();
    expect(screen.queryByText(/This record doesn't match/)).toBeNull();
    expect(screen.queryByText('✓ Saved')).toBeNull();
    expect(screen.getByText(/^I changed nothing: the AI returned your files/)).toBeInTheDocument();
  });

  it('words the missing record exactly as the native side does, so the note is not repeated', () => {
    const header = readFileSync(resolve(__dirname, '../../../murn-core/include/murn/sentences.h'), 'utf8');
    expect(header).toContain(JSON.stringify(RECORD_NOT_SAVED));
  });

  it('checks nothing for a saved build without a record and says the record could not be saved', async () => {
    bridge.on('verify_receipt', () => ({ receipt_id: '', outcome: 'failed', error: null, plan_binding: { binding: 'cannot_check', detail: '' } }));
    render(<BuildCard result={{ files_written: ['a.html'], receipt: null, git_commit: 'abc' }} error={null} projectPath="/p" />);
    expect(
      screen.getByText(/Your change was saved to your project's history, but I couldn't save my record of this build there\./),
    ).toBeInTheDocument();
    expect(screen.getByText('✓ Saved')).toBeInTheDocument();
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf('verify_receipt')).toEqual([]);
    expect(screen.queryByText(/This record doesn't match|Checking this record|couldn't check this record/)).toBeNull();
  });

  it('says Saved only with a commit, and shows a real mismatch as changed', async () => {
    bridge.on('verify_receipt', () => ({
      receipt_id: 'r1',
      outcome: 'failed',
      error: 'Signature verification failed',
      plan_binding: { binding: 'matches', detail: '' },
    }));
    render(<BuildCard result={{ files_written: ['a.html'], receipt: { id: 'r1' }, git_commit: 'abc' }} error={null} projectPath="/p" />);
    expect(await screen.findByText(/This record doesn't match, so it may have changed after the build./)).toBeInTheDocument();
    expect(screen.getByText('✓ Saved')).toBeInTheDocument();
  });
});

describe('message sent time', () => {
  it('is drawn by the page, not left to the window as a tooltip', () => {
    const sentAt = '2026-12-16T09:30:00Z';
    for (const role of ['user', 'assistant'] as const) {
      const { container, unmount } = render(
        <MessageView message={{ role, content: 'Hello', sentAt }} actionDisabled={false} onAction={() => undefined} />,
      );
      const el = container.querySelector('[data-message-role]')!;
      expect(el.getAttribute('data-sent')).toMatch(/^Sent /);
      expect(container.querySelector('[title]')).toBeNull();
      unmount();
    }
  });
});

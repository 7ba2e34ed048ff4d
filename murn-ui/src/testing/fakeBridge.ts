// A stand-in for the shell's message handler: records every call and answers
// from per-command handlers. A handler that throws makes the call fail with
// the thrown text, as the native side does.

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: RecordedCall[];
  on(cmd: string, answer: Answer): FakeBridge;
  fail(cmd: string, text: string): FakeBridge;
  callsOf(cmd: string): Array<Record<string, unknown>>;
  uninstall(): void;
}

export function installFakeBridge(initial: Record<string, Answer> = {}): FakeBridge {
  const answers = new Map<string, Answer>(Object.entries(initial));
  const calls: RecordedCall[] = [];
  const previous = window.webkit;
  window.webkit = {
    messageHandlers: {
      murn: {
        postMessage({ cmd, args }) {
          calls.push({ cmd, args });
          const answer = answers.get(cmd);
          if (!answer) return Promise.reject(`Unknown command: ${cmd}`);
          try {
            return Promise.resolve(answer(args)).then((v) => (v === undefined ? null : v));
          } catch (text) {
            return Promise.reject(text);
          }
        },
      },
    },
  };
  const fake: FakeBridge = {
    calls,
    on(cmd, answer) {
      answers.set(cmd, answer);
      return fake;
    },
    fail(cmd, text) {
      answers.set(cmd, () => {
        throw text;
      });
      return fake;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    uninstall() {
      window.webkit = previous;
    },
  };
  return fake;
}

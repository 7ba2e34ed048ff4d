import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge';
import { MIC_DID_NOT_START, VoiceRecorder } from './voice';

class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

class FakeStream {
  tracks = [new FakeTrack()];
  getTracks() {
    return this.tracks;
  }
  get stopped() {
    return this.tracks.every((t) => t.stopped);
  }
}

class FakeMediaRecorder {
  static last: FakeMediaRecorder | null = null;
  static isTypeSupported = (t: string) => t === 'audio/webm';
  state: 'inactive' | 'recording' = 'inactive';
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onerror: (() => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(
    readonly stream: FakeStream,
    readonly options: { mimeType: string },
  ) {
    FakeMediaRecorder.last = this;
  }
  start() {
    // A recorder on a stream whose tracks were stopped has nothing to record.
    if (this.stream.stopped) throw new Error('InvalidStateError');
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    this.ondataavailable?.({ data: new Blob(['sound'], { type: this.options.mimeType }) });
    this.onstop?.();
  }
}

let bridge: FakeBridge;
let inserted: Array<[string, number]>;
let answerStream: (s: FakeStream) => void;

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function recorder() {
  inserted = [];
  return new VoiceRecorder({ caret: () => 4, insert: (text, at) => inserted.push([text, at]) });
}

beforeEach(() => {
  bridge = installFakeBridge({ transcribe_audio: () => 'hello there' });
  vi.stubGlobal('MediaRecorder', FakeMediaRecorder);
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia: () => new Promise<FakeStream>((r) => (answerStream = r)) },
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.unstubAllGlobals();
});

describe('dictation', () => {
  it('records from the stream it was given, then inserts the text where the caret was', async () => {
    const r = recorder();
    r.press();
    expect(r.getView().state).toBe('requesting');
    const stream = new FakeStream();
    answerStream(stream);
    await flush();
    expect(r.getView()).toMatchObject({ state: 'recording', error: null });
    expect(stream.stopped).toBe(false);
    expect(FakeMediaRecorder.last?.options.mimeType).toBe('audio/webm');
    r.press();
    expect(stream.stopped).toBe(true);
    await vi.waitFor(() => expect(r.getView().state).toBe('idle'));
    expect(bridge.callsOf('transcribe_audio')[0]).toMatchObject({ filename: 'recording.webm' });
    expect(inserted).toEqual([['hello there', 4]]);
  });

  it('stops a stream that arrives after a cancel or after giving up, and records nothing from it', async () => {
    const r = recorder();
    r.press();
    r.press(); // cancel while asking
    const late = new FakeStream();
    answerStream(late);
    await flush();
    expect(late.stopped).toBe(true);
    expect(r.getView()).toMatchObject({ state: 'idle', line: null });

    vi.useFakeTimers();
    try {
      r.press();
      await vi.advanceTimersByTimeAsync(5001);
      expect(r.getView()).toMatchObject({ state: 'idle', line: MIC_DID_NOT_START });
      const afterGivingUp = new FakeStream();
      answerStream(afterGivingUp);
      await vi.advanceTimersByTimeAsync(1);
      expect(afterGivingUp.stopped).toBe(true);
      expect(r.getView().state).toBe('idle');
    } finally {
      vi.useRealTimers();
    }
  });
});

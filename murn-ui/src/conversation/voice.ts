// Dictation: records from the microphone and hands the text of the recording
// back for the composer to insert where the caret was. A generation number
// makes every late callback of an older start harmless.

import { transcribeAudio } from '../native/commands';
import { plainWords } from '../plain/plainWords';

export type RecorderState = 'idle' | 'requesting' | 'recording' | 'transcribing' | 'error';

export const MIC_DID_NOT_START =
  "The microphone didn't start. If your computer asked for permission, answer that first. Then press the microphone to try again, or type your message.";
export const MIC_TURNED_OFF = 'Microphone access is turned off. Turn it on in Settings.';
export const MIC_DID_NOT_OPEN = "The microphone didn't open.";
export const RECORDING_FAILED = "The recording didn't work. Try again.";
export const NO_GROQ_KEY = "There's no Groq key on this computer yet. Add one in Settings → API Keys.";

const TYPES = ['audio/mp4', 'audio/m4a', 'audio/webm', 'audio/ogg'];
export const MAX_SECONDS = 120;

export interface RecorderView {
  state: RecorderState;
  elapsed: number;
  error: string | null;
  line: string | null;
}

export interface RecorderHost {
  caret(): number;
  insert(text: string, at: number): void;
}

export class VoiceRecorder {
  private gen = 0;
  private disposed = false;
  private view: RecorderView = { state: 'idle', elapsed: 0, error: null, line: null };
  private stream: MediaStream | null = null;
  private recorder: MediaRecorder | null = null;
  private chunks: Blob[] = [];
  private type = 'audio/mp4';
  private tick: ReturnType<typeof setInterval> | null = null;
  private guard: ReturnType<typeof setTimeout> | null = null;
  private errorTimer: ReturnType<typeof setTimeout> | null = null;
  private pending: { cancel: () => void } | null = null;
  private caretAt = 0;
  private listeners = new Set<() => void>();

  constructor(private host: RecorderHost) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  getView(): RecorderView {
    return this.view;
  }

  private set(patch: Partial<RecorderView>) {
    this.view = { ...this.view, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  clearLine(): void {
    if (this.view.line !== null) this.set({ line: null });
  }

  press(): void {
    if (this.disposed) return;
    this.endErrorTimer();
    switch (this.view.state) {
      case 'idle':
      case 'error':
        if (this.recorder && this.recorder.state === 'recording') this.stop();
        else if (this.pending) this.cancel();
        else void this.start();
        return;
      case 'requesting':
      case 'transcribing':
        this.cancel();
        return;
      case 'recording':
        this.stop();
    }
  }

  private async start(): Promise<void> {
    const gen = ++this.gen;
    this.set({ error: null, line: null, state: 'requesting' });
    type Outcome = { kind: 'stream'; stream: MediaStream } | { kind: 'timeout' } | { kind: 'cancel' } | { kind: 'refused'; err: unknown };
    // The first of the answer, the give-up and a cancel decides; a stream that
    // comes after a give-up or a cancel is stopped at once.
    let settled = false;
    let settle: (v: Outcome) => void = () => undefined;
    const outcome = new Promise<Outcome>((r) => (settle = r));
    const decide = (v: Outcome): boolean => {
      if (settled) return false;
      settled = true;
      settle(v);
      return true;
    };
    const timer = setTimeout(() => decide({ kind: 'timeout' }), 5000);
    this.pending = { cancel: () => void decide({ kind: 'cancel' }) };
    (async () => navigator.mediaDevices.getUserMedia({ audio: true, video: false }))().then(
      (stream) => {
        if (!decide({ kind: 'stream', stream })) stream.getTracks().forEach((t) => t.stop());
      },
      (err) => void decide({ kind: 'refused', err }),
    );
    const got = await outcome;
    clearTimeout(timer);
    if (gen === this.gen) this.pending = null;
    if (got.kind === 'stream' && (gen !== this.gen || this.disposed)) {
      got.stream.getTracks().forEach((t) => t.stop());
      return;
    }
    if (gen !== this.gen || this.disposed) return;
    if (got.kind === 'timeout') {
      this.set({ state: 'idle', line: MIC_DID_NOT_START });
      return;
    }
    if (got.kind === 'cancel') {
      this.set({ state: 'idle' });
      return;
    }
    if (got.kind === 'refused') {
      this.fail(gen, refusalSentence(got.err));
      return;
    }
    const stream = got.stream;
    this.stream = stream;
    const canRecord = (t: string) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported?.(t);
    this.type = TYPES.find(canRecord) ?? 'audio/mp4';
    let recorder: MediaRecorder;
    try {
      recorder = new MediaRecorder(stream, { mimeType: this.type });
    } catch (err) {
      this.stopStream();
      this.fail(gen, refusalSentence(err));
      return;
    }
    this.recorder = recorder;
    this.chunks = [];
    recorder.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) this.chunks.push(e.data);
    };
    recorder.onerror = () => this.fail(gen, RECORDING_FAILED);
    recorder.onstop = () => void this.recorded(gen);
    try {
      recorder.start();
    } catch {
      this.stopStream();
      this.fail(gen, RECORDING_FAILED);
      return;
    }
    this.caretAt = this.host.caret();
    this.set({ state: 'recording', elapsed: 0 });
    this.tick = setInterval(() => {
      const elapsed = this.view.elapsed + 1;
      this.set({ elapsed });
      if (elapsed >= MAX_SECONDS) this.stop();
    }, 1000);
  }

  private stop(): void {
    this.endTick();
    const recorder = this.recorder;
    if (this.view.state === 'recording' && recorder) {
      const gen = this.gen;
      this.guard = setTimeout(() => {
        if (gen !== this.gen || this.recorder !== recorder) return;
        this.recorder = null;
        this.stopStream();
        this.fail(gen, RECORDING_FAILED);
      }, 3000);
      try {
        recorder.stop();
      } catch {
        // The guard reports it.
      }
    }
  }

  private async recorded(gen: number): Promise<void> {
    if (gen !== this.gen || this.view.state !== 'recording' || this.disposed) return;
    if (this.guard) clearTimeout(this.guard);
    this.endTick();
    this.stopStream();
    this.recorder = null;
    this.set({ state: 'transcribing' });
    try {
      const blob = new Blob(this.chunks, { type: this.type });
      const url = await readAsDataUrl(blob);
      const base64 = url.slice(url.indexOf(',') + 1);
      const text = await transcribeAudio(base64, this.type);
      if (gen !== this.gen || this.disposed) return;
      if (typeof text === 'string' && text !== '') this.host.insert(text, this.caretAt);
      this.set({ state: 'idle' });
    } catch (failure) {
      if (gen !== this.gen) return;
      const said = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : String(failure);
      this.fail(
        gen,
        said.includes("There's no Groq key") || said.includes('No Groq API key')
          ? NO_GROQ_KEY
          : plainWords('microphone', failure).replace(/\b[Tt]he AI service\b/g, 'Groq'),
      );
    }
  }

  cancel(): void {
    this.gen++;
    this.pending?.cancel();
    this.pending = null;
    this.endTick();
    this.endErrorTimer();
    this.set({ state: 'idle' });
  }

  private fail(gen: number, sentence: string): void {
    if (gen !== this.gen || this.disposed) return;
    this.endTick();
    this.endErrorTimer();
    this.stopStream();
    this.set({ error: sentence, state: 'error' });
    this.errorTimer = setTimeout(() => {
      if (gen === this.gen && this.view.state === 'error') this.set({ error: null, state: 'idle' });
    }, 5000);
  }

  dispose(): void {
    this.disposed = true;
    this.gen++;
    this.pending?.cancel();
    this.pending = null;
    this.endTick();
    this.endErrorTimer();
    if (this.guard) clearTimeout(this.guard);
    if (this.recorder && this.recorder.state === 'recording') {
      try {
        this.recorder.stop();
      } catch {
        // Going away anyway.
      }
    }
    this.recorder = null;
    this.stopStream();
  }

  private stopStream() {
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
  }

  private endTick() {
    if (this.tick) clearInterval(this.tick);
    this.tick = null;
  }

  private endErrorTimer() {
    if (this.errorTimer) clearTimeout(this.errorTimer);
    this.errorTimer = null;
  }
}

function refusalSentence(err: unknown): string {
  const name = err && typeof err === 'object' && 'name' in err ? String((err as { name: unknown }).name) : '';
  const message = err && typeof err === 'object' && 'message' in err ? String((err as { message: unknown }).message) : String(err);
  return name === 'NotAllowedError' || /denied/i.test(message) ? MIC_TURNED_OFF : MIC_DID_NOT_OPEN;
}

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('unreadable recording'));
    reader.readAsDataURL(blob);
  });
}

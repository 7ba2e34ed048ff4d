// The input band: the text box with its key check, the two model pills and
// their menu, the microphone, and Send or Stop.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { checkMessageForKey, keychainList } from '../native/commands';
import { type GateState, isProbableBlockFor, withCheckLimit } from '../native/keyGate';
import { type CatalogueEntry, modelMenu, shortModelLabel } from '../native/models';
import { ProviderLogo } from '../onboarding/ProviderLogo';
import { ensureMicKeyframes, ensureNoticeKeyframes } from '../theme/animations';
import {
  ArrowUpIcon,
  ChevronDownIcon,
  HammerIcon,
  LightbulbIcon,
  MicIcon,
  PlusIcon,
  ShieldAlertIcon,
  TriangleAlertIcon,
} from '../theme/icons';
import { VoiceRecorder } from './voice';

export const KEY_CERTAIN =
  "That looks like an API key. It's a password that can spend money on your account, and once it's sent it can't be taken back. Take it out and your message will go through.";
export const KEY_PROBABLE =
  "This might be an API key. If it's a secret one, anyone who gets it can spend money on your account. If you know it's safe to share, you can send it anyway.";
export const KEY_UNCHECKED =
  "I couldn't check your message for keys, so I didn't send it. If your computer is asking for your password, allow it, then send again.";
export const NOT_TAKEN =
  "I didn't send your message, because I'm still working on something else. It's still in the box. Send it again when I've finished.";
export const PLACEHOLDER = 'Brief your team, or think an idea through';
export const BUSY_BUILDING = "I'm building. You can write again when the build is done.";
export const BUSY_PLANNING = "I'm making the plan. You can write again when it's ready.";
export const BUSY_WORKING = "I'm still working on this. You can write again when I've finished.";

/** The text trimmed, and as it was typed. */
type Handler = (text: string, typed: string) => boolean;

export interface ComposerProps {
  boardroom: CatalogueEntry;
  executor: CatalogueEntry;
  onSetBoardroom: (m: CatalogueEntry) => void;
  onSetExecutor: (m: CatalogueEntry) => void;
  onSend: Handler;
  onPlan: Handler;
  disabled: boolean;
  isBuilding: boolean;
  isPlanning: boolean;
  onStop: () => void;
  /** The thread in view: when it changes, the box takes the focus. */
  threadId?: string;
}

function Marks({ text, at }: { text: string; at: Array<{ start: number; end: number }> }) {
  const parts: React.ReactNode[] = [];
  let pos = 0;
  for (const place of at) {
    if (place.start < pos || place.end > text.length) continue;
    parts.push(text.slice(pos, place.start));
    parts.push(
      <mark key={place.start} className="murn-key-mark">
        {text.slice(place.start, place.end)}
      </mark>,
    );
    pos = place.end;
  }
  parts.push(text.slice(pos) + '\n');
  return <>{parts}</>;
}

export function Composer(p: ComposerProps) {
  const [text, setText] = useState('');
  const [gate, setGate] = useState<GateState>({ phase: 'open' });
  const [sending, setSending] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const gateRef = useRef(gate);
  gateRef.current = gate;
  const lastHandler = useRef<Handler | null>(null);
  const anywayRunning = useRef(false);

  const recorder = useRef<VoiceRecorder | null>(null);
  if (!recorder.current) {
    recorder.current = new VoiceRecorder({
      caret: () => box.current?.selectionStart ?? textRef.current.length,
      insert: (words, at) => {
        const cur = textRef.current;
        const pos = Math.min(at, cur.length);
        const next = cur.slice(0, pos) + words + cur.slice(pos);
        setText(next);
        requestAnimationFrame(() => {
          const el = box.current;
          if (!el) return;
          el.focus();
          el.setSelectionRange(pos + words.length, pos + words.length);
        });
      },
    });
  }
  const rec = recorder.current;
  const voice = useSyncExternalStore(
    useCallback((fn) => rec.subscribe(fn), [rec]),
    () => rec.getView(),
  );
  useEffect(() => () => rec.dispose(), [rec]);
  useEffect(() => {
    ensureNoticeKeyframes();
    ensureMicKeyframes();
    box.current?.focus();
  }, []);

  // The box grows with its text up to 200 px. A box that is not laid out (its
  // project's workspace hidden) has no height to measure and keeps its one row.
  const placeholder = p.disabled ? busyPlaceholder(p.isBuilding, p.isPlanning) : PLACEHOLDER;
  useLayoutEffect(() => fitBox(box.current), [text, placeholder]);

  // A composer built out of sight (a project opened from another screen) is
  // measured and focused once it shows, and measured again when its width changes.
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let width = el.clientWidth;
    const ro = new ResizeObserver(() => {
      const now = el.clientWidth;
      if (now === width) return;
      if (width === 0 && !el.disabled && !typingElsewhere(el)) el.focus();
      width = now;
      fitBox(el);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // When the box can be used again (after an answer, a plan or a build), the
  // founder's typing goes to it, unless they have put the focus somewhere else.
  const wasDisabled = useRef(p.disabled);
  useEffect(() => {
    const el = box.current;
    if (wasDisabled.current && !p.disabled && el && focusIsFree(el)) el.focus();
    wasDisabled.current = p.disabled;
  }, [p.disabled]);

  // Another thread shown (a new one, or one picked in the sidebar): the founder's
  // typing goes to its box, unless they are typing in another field.
  const shownThread = useRef(p.threadId);
  useEffect(() => {
    const el = box.current;
    if (shownThread.current === p.threadId) return;
    shownThread.current = p.threadId;
    if (el && !el.disabled && !typingElsewhere(el)) el.focus();
  }, [p.threadId]);

  const allowed = !p.disabled && text.trim() !== '' && gate.phase !== 'blocked' && !sending;

  const finishTaken = (taken: boolean, sent: string) => {
    if (taken === false) setGate({ phase: 'not_taken' });
    else {
      setGate({ phase: 'open' });
      if (textRef.current === sent) setText('');
    }
  };

  const sendWith = async (handler: Handler) => {
    if (p.disabled || text.trim() === '' || gateRef.current.phase === 'blocked' || sending) return;
    setSending(true);
    lastHandler.current = handler;
    const sent = text;
    const verdict = await withCheckLimit(() => checkMessageForKey(sent));
    if (verdict.verdict === 'clear') finishTaken(handler(sent.trim(), sent), sent);
    else if (verdict.verdict === 'key_found') setGate({ phase: 'blocked', level: verdict.level, checkedText: sent, at: verdict.at });
    else setGate({ phase: 'unchecked' });
    setSending(false);
  };

  const sendAnyway = async () => {
    if (anywayRunning.current || !isProbableBlockFor(gateRef.current, textRef.current)) return;
    anywayRunning.current = true;
    const sent = textRef.current;
    const verdict = await withCheckLimit(() => checkMessageForKey(sent));
    if (verdict.verdict === 'clear' || (verdict.verdict === 'key_found' && verdict.level === 'probable')) {
      finishTaken((lastHandler.current ?? p.onSend)(sent.trim(), sent), sent);
    } else if (verdict.verdict === 'key_found') setGate({ phase: 'blocked', level: 'certain', checkedText: sent, at: verdict.at });
    else setGate({ phase: 'unchecked' });
    anywayRunning.current = false;
  };

  // While blocked, an edit asks again 400 ms after the last keystroke.
  useEffect(() => {
    if (gate.phase !== 'blocked' || text === gate.checkedText) return;
    let live = true;
    const timer = setTimeout(() => {
      void checkMessageForKey(text).then((v) => {
        if (!live || gateRef.current.phase !== 'blocked' || textRef.current !== text) return;
        if (v.verdict === 'clear') setGate({ phase: 'open' });
        else if (v.verdict === 'key_found') setGate({ phase: 'blocked', level: v.level, checkedText: text, at: v.at });
        else setGate({ phase: 'unchecked' });
      });
    }, 400);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [text, gate]);

  const onChange = (value: string) => {
    setText(value);
    if (gate.phase === 'unchecked' || gate.phase === 'not_taken') setGate({ phase: 'open' });
    rec.clearLine();
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter') return;
    const mod = e.ctrlKey || e.metaKey;
    if (!e.shiftKey && !mod) {
      e.preventDefault();
      void sendWith(p.onSend);
    } else if (e.shiftKey && mod) {
      e.preventDefault();
      void sendWith(p.onPlan);
    }
  };

  let notice: { text: string; tone: 'certain' | 'probable' | 'plain' } | null = null;
  if (gate.phase === 'blocked') notice = { text: gate.level === 'certain' ? KEY_CERTAIN : KEY_PROBABLE, tone: gate.level };
  else if (gate.phase === 'unchecked') notice = { text: KEY_UNCHECKED, tone: 'plain' };
  else if (gate.phase === 'not_taken') notice = { text: NOT_TAKEN, tone: 'plain' };
  else if (voice.error) notice = { text: voice.error, tone: 'plain' };
  else if (voice.line) notice = { text: voice.line, tone: 'plain' };
  const marked = gate.phase === 'blocked' && gate.checkedText === text;
  const leaving = useLeaving(notice, notice ? `${notice.tone}\n${notice.text}` : null);
  const joined = notice ?? leaving;
  const keyNotice = joined?.tone === 'certain' || joined?.tone === 'probable';

  return (
    <div className="murn-composer" data-composer="">
      {!notice && leaving && (
        <div className="murn-notice-out" aria-hidden="true" data-notice-leaving="">
          <div className={`murn-composer-notice${keyNotice ? ' murn-composer-notice-key' : ''}`}>
            <span className={leaving.tone === 'plain' ? 'murn-muted-icon' : 'murn-error-icon'}>
              {leaving.tone === 'certain' ? <ShieldAlertIcon size={15} /> : <TriangleAlertIcon size={15} />}
            </span>
            <span className="murn-composer-notice-text">{leaving.text}</span>
          </div>
        </div>
      )}
      {notice && (
        <div className="murn-notice-in">
          <div className={`murn-composer-notice${keyNotice ? ' murn-composer-notice-key' : ''}`} role="alert" data-composer-notice={gate.phase}>
            <span className={notice.tone === 'plain' ? 'murn-muted-icon' : 'murn-error-icon'}>
              {notice.tone === 'certain' ? <ShieldAlertIcon size={15} /> : <TriangleAlertIcon size={15} />}
            </span>
            <span className="murn-composer-notice-text">{notice.text}</span>
            {notice.tone === 'probable' && marked && (
              <button type="button" className="murn-action murn-action-gate" data-send-anyway="" onClick={() => void sendAnyway()}>
                Send anyway
              </button>
            )}
          </div>
        </div>
      )}
      <div className={`murn-composer-box murn-notice-box${joined ? (keyNotice ? ' murn-joined murn-joined-key' : ' murn-joined') : ''}`}>
        <div className="murn-composer-field">
          {marked && gate.phase === 'blocked' && (
            <div className="murn-key-layer" ref={layer} aria-hidden="true">
              <Marks text={text} at={gate.at} />
            </div>
          )}
          <textarea
            ref={box}
            rows={1}
            value={text}
            placeholder={placeholder}
            disabled={p.disabled}
            aria-label="Message"
            data-composer-input=""
            onChange={(e) => onChange(e.target.value)}
            onKeyDown={onKeyDown}
            onScroll={(e) => {
              if (layer.current) layer.current.scrollTop = e.currentTarget.scrollTop;
            }}
          />
        </div>
        <div className="murn-composer-row">
          <ModelPill {...p} open={menuOpen} setOpen={setMenuOpen} onChosen={() => box.current?.focus()} />
          <div className="murn-composer-buttons">
            <button
              type="button"
              className={`murn-mic murn-mic-${voice.state}`}
              aria-label={voice.state === 'recording' ? 'Stop recording' : 'Dictate'}
              title={voice.state === 'recording' ? 'Stop recording' : 'Dictate'}
              data-mic={voice.state}
              onClick={() => rec.press()}
            >
              <MicIcon size={15} />
              {voice.state === 'recording' && <span className="murn-mic-time">{formatElapsed(voice.elapsed)}</span>}
              {voice.state === 'transcribing' && <span className="murn-mic-time">…</span>}
            </button>
            {p.disabled ? (
              <button type="button" className="murn-send murn-stop" aria-label="Stop" title="Stop" data-stop="" onClick={p.onStop}>
                <span className="murn-stop-square" />
              </button>
            ) : (
              <button
                type="button"
                className="murn-send"
                aria-label="Send message"
                title="Send message"
                data-send=""
                disabled={!allowed}
                onClick={() => void sendWith(p.onSend)}
              >
                <ArrowUpIcon size={15} />
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}

function fitBox(el: HTMLTextAreaElement | null) {
  if (!el) return;
  el.style.height = 'auto';
  // An empty box is as tall as its placeholder, so that a wrapped one is read whole.
  const empty = el.value === '' && el.placeholder !== '';
  if (empty) el.value = el.placeholder;
  const h = el.scrollHeight;
  if (empty) el.value = '';
  el.style.height = h > 0 ? `${Math.min(h, 200)}px` : '';
}

/** True when nothing the founder chose holds the focus: the page itself, an
 * element that went away or was disabled under it, or this box. */
function focusIsFree(el: HTMLElement): boolean {
  const a = document.activeElement as (HTMLElement & { disabled?: boolean }) | null;
  return !a || a === el || a === document.body || a === document.documentElement || !a.isConnected || a.disabled === true;
}

/** True while the founder is in another text field or a dialog. */
function typingElsewhere(el: HTMLElement): boolean {
  const a = document.activeElement as HTMLElement | null;
  if (!a || a === el || !a.isConnected) return false;
  return a.matches('input, textarea, select, [contenteditable]:not([contenteditable="false"])') || !!a.closest('[role="dialog"]');
}

/** What the disabled box says in place of its placeholder. */
export function busyPlaceholder(isBuilding: boolean, isPlanning: boolean): string {
  if (isBuilding) return BUSY_BUILDING;
  if (isPlanning) return BUSY_PLANNING;
  return BUSY_WORKING;
}

const formatElapsed = (s: number) => `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;

export const NO_KEY_LABEL = 'No key';

function ModelPill(
  p: ComposerProps & { open: boolean; setOpen: (v: boolean | ((o: boolean) => boolean)) => void; onChosen: () => void },
) {
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; bottom: number } | null>(null);
  const groups = modelMenu();
  const flat = groups.flatMap((g) => g.entries);
  const [highlight, setHighlight] = useState(0);
  // Providers with a key on this computer, asked at every opening; null until known.
  const [keyed, setKeyed] = useState<readonly string[] | null>(null);

  useLayoutEffect(() => {
    if (!p.open) return;
    let live = true;
    void keychainList().then(
      (list) => live && setKeyed(list),
      () => live && setKeyed(null),
    );
    const place = () => {
      const r = button.current?.getBoundingClientRect();
      // At the button's left edge, moved left as far as it takes to stay inside the window.
      if (r) setPos({ left: Math.max(8, Math.min(r.left, window.innerWidth - MODEL_MENU_WIDTH - 8)), bottom: window.innerHeight - r.top + 8 });
    };
    place();
    const current = flat.findIndex((e) => e.provider === p.executor.provider && e.id === p.executor.id);
    setHighlight(current >= 0 ? current : 0);
    window.addEventListener('resize', place);
    const outside = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!button.current?.contains(t) && !menu.current?.contains(t)) p.setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => {
      live = false;
      window.removeEventListener('resize', place);
      document.removeEventListener('mousedown', outside);
    };
    // Placed once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.open]);

  useEffect(() => {
    if (!p.open) return;
    menu.current?.querySelector(`[data-model-row="${highlight}"]`)?.scrollIntoView?.({ block: 'nearest' });
  }, [highlight, p.open]);

  // Choosing a row (a click on it, or Enter on the highlighted one) makes it
  // the plan model, Ctrl+Enter the build model; either closes the menu.
  const choose = (e: CatalogueEntry, role: 'plan' | 'build') => {
    if (role === 'plan') p.onSetBoardroom(e);
    else p.onSetExecutor(e);
    p.setOpen(false);
    p.onChosen();
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setHighlight((h) => Math.min(h + 1, flat.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (e.key === 'Enter' && flat[highlight] && !(e.target as HTMLElement).closest('.murn-model-row button, .murn-model-add')) {
      e.preventDefault();
      choose(flat[highlight], e.ctrlKey || e.metaKey ? 'build' : 'plan');
    } else if (e.key === 'Escape') {
      // The focus was in the menu that goes; the box takes it, not the page.
      p.setOpen(false);
      p.onChosen();
    }
  };

  let row = -1;
  return (
    <div className="murn-models">
      <div className="murn-pill" data-model-pill="">
        <span className={`murn-pill-half${p.isPlanning ? ' murn-pill-active' : ''}`} title="Plan model">
          <LightbulbIcon size={13} />
          {p.isPlanning ? 'Planning…' : shortModelLabel(p.boardroom)}
        </span>
        <span className={`murn-pill-half${p.isBuilding ? ' murn-pill-active' : ''}`} title="Build model">
          <HammerIcon size={13} />
          {p.isBuilding ? 'Building…' : shortModelLabel(p.executor)}
        </span>
      </div>
      <button
        ref={button}
        type="button"
        className="murn-icon-button"
        title="Change models"
        aria-label="Change models"
        aria-expanded={p.open}
        disabled={p.disabled}
        onClick={() => p.setOpen((o) => !o)}
        onKeyDown={p.open ? onKey : undefined}
      >
        <ChevronDownIcon size={14} />
      </button>
      {p.open && pos && (
        <div
          ref={menu}
          className="murn-model-menu"
          data-model-menu=""
          style={{ left: pos.left, bottom: pos.bottom }}
          onKeyDown={onKey}
          role="menu"
        >
          <div className="murn-model-list">
            {groups.map((g, gi) => (
              <div key={g.provider} className={gi > 0 ? 'murn-model-group murn-model-group-sep' : 'murn-model-group'}>
                {g.entries.map((e) => {
                  row += 1;
                  const i = row;
                  const isPlan = e.provider === p.boardroom.provider && e.id === p.boardroom.id;
                  const isBuild = e.provider === p.executor.provider && e.id === p.executor.id;
                  const noKey = keyed !== null && !keyed.includes(e.provider);
                  return (
                    <div
                      key={e.id}
                      className={`murn-model-row${i === highlight ? ' murn-model-row-hi' : ''}${noKey ? ' murn-model-row-nokey' : ''}`}
                      data-model-row={i}
                      data-model-id={e.id}
                      data-no-key={noKey ? '' : undefined}
                      onMouseEnter={() => setHighlight(i)}
                      onClick={(ev) => {
                        if (!(ev.target as HTMLElement).closest('button')) choose(e, 'plan');
                      }}
                    >
                      <ProviderLogo provider={e.logo ?? e.provider} size={16} />
                      <span className="murn-model-label">{e.label}</span>
                      <span className="murn-model-tier">{e.tier}</span>
                      {noKey && (
                        <span className="murn-model-nokey" data-model-nokey="">
                          {NO_KEY_LABEL}
                        </span>
                      )}
                      <button
                        type="button"
                        className={`murn-icon-button${isPlan ? ' murn-accent' : ''}`}
                        title="Set as plan model"
                        aria-label={`Set ${e.label} as plan model${noKey ? ` (${NO_KEY_LABEL.toLowerCase()})` : ''}`}
                        onClick={() => p.onSetBoardroom(e)}
                      >
                        <LightbulbIcon size={14} />
                      </button>
                      <button
                        type="button"
                        className={`murn-icon-button${isBuild ? ' murn-accent' : ''}`}
                        title="Set as build model (Ctrl+Enter)"
                        aria-label={`Set ${e.label} as build model${noKey ? ` (${NO_KEY_LABEL.toLowerCase()})` : ''}`}
                        onClick={() => p.onSetExecutor(e)}
                      >
                        <HammerIcon size={14} />
                      </button>
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
          <button
            type="button"
            className="murn-model-add"
            onClick={() => p.setOpen(false)}
          >
            <PlusIcon size={14} /> Add models
          </button>
        </div>
      )}
    </div>
  );
}

const NOTICE_OUT_MS = 150;
const MODEL_MENU_WIDTH = 384;

/** The notice that just went, kept for its slide-out; none while one shows. */
function useLeaving<T>(current: T | null, key: string | null): T | null {
  const [leaving, setLeaving] = useState<T | null>(null);
  const last = useRef<T | null>(null);
  useLayoutEffect(() => {
    if (current !== null) {
      last.current = current;
      setLeaving(null);
      return;
    }
    const gone = last.current;
    last.current = null;
    if (gone === null) return;
    setLeaving(gone);
    const timer = setTimeout(() => setLeaving(null), NOTICE_OUT_MS);
    return () => clearTimeout(timer);
    // The notice is a new object on every render; its key says when it changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return current === null ? leaving : null;
}

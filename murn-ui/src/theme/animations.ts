// Animations the page scripts add to the document once, as style elements
// in the head: the notice fades and the recording pulse. The breathing of
// "Thinking…" lives in the conversation view's own style element.

const NOTICE_CSS = `
@keyframes murn-notice-in {
  from { opacity: 0; transform: translateY(4px); grid-template-rows: 0fr; }
  to { opacity: 1; transform: none; grid-template-rows: 1fr; }
}
@keyframes murn-notice-out {
  from { opacity: 1; transform: none; grid-template-rows: 1fr; }
  to { opacity: 0; transform: translateY(4px); grid-template-rows: 0fr; }
}
.murn-notice-in { display: grid; grid-template-rows: 1fr; animation: murn-notice-in 150ms cubic-bezier(0, 0, .2, 1) both; }
.murn-notice-out { display: grid; grid-template-rows: 1fr; animation: murn-notice-out 150ms cubic-bezier(0, 0, .2, 1) both; }
.murn-notice-in > *, .murn-notice-out > * { min-height: 0; }
.murn-notice-box { transition: border-color 150ms cubic-bezier(0, 0, .2, 1), border-radius 150ms cubic-bezier(0, 0, .2, 1); }
@media (prefers-reduced-motion: reduce) {
  @keyframes murn-notice-in { from { opacity: 0; } to { opacity: 1; } }
  @keyframes murn-notice-out { from { opacity: 1; } to { opacity: 0; } }
  .murn-notice-box { transition: border-color 150ms cubic-bezier(0, 0, .2, 1); }
}
`;

const MIC_CSS = `
@keyframes murn-mic-pulse {
  0%, 100% { box-shadow: 0 0 0 0 var(--error-glow); }
  50% { box-shadow: 0 0 0 6px var(--error-glow-off); }
}
`;

export const BREATHE_CSS = `
@keyframes murn-breathe { 0%, 100% { opacity: .45; } 50% { opacity: 1; } }
.murn-breathe { animation: murn-breathe 1.8s ease-in-out infinite; }
`;

/** Adds or updates one style element of the head, touching it only when its text differs. */
export function ensureStyle(id: string, css: string): HTMLStyleElement {
  let el = document.getElementById(id) as HTMLStyleElement | null;
  if (!el) {
    el = document.createElement('style');
    el.id = id;
    document.head.appendChild(el);
  }
  if (el.textContent !== css) el.textContent = css;
  return el;
}

export const ensureNoticeKeyframes = () => ensureStyle('murn-notice-keyframes', NOTICE_CSS);
export const ensureMicKeyframes = () => ensureStyle('murn-mic-keyframes', MIC_CSS);

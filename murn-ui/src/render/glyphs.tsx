// The few emoji the conversation's own sentences begin with, drawn as line
// icons: a desktop without a colour-emoji font would show empty boxes. The
// character stays in the text for copying and for screen readers.

import type { ReactNode } from 'react';
import { CrossIcon, TriangleAlertIcon } from '../theme/icons';

export const GLYPHS = /(⚠️|⚠|ℹ️|❌|⏳)/u;

function InfoIcon() {
  return (
    <svg width="1em" height="1em" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" aria-hidden="true">
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5M12 8h.01" />
    </svg>
  );
}

function HourglassIcon() {
  return (
    <svg width="1em" height="1em" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" aria-hidden="true">
      <path d="M6 3h12M6 21h12M7 3c0 5 10 7 10 18M17 3c0 5-10 7-10 18" />
    </svg>
  );
}

export function Glyph({ char }: { char: string }) {
  const kind = char.startsWith('⚠') ? 'warning' : char.startsWith('ℹ') ? 'info' : char === '❌' ? 'cross' : 'wait';
  return (
    <span className={`murn-glyph murn-glyph-${kind}`} role="img" aria-label={char} data-glyph={kind}>
      {kind === 'warning' ? <TriangleAlertIcon size={14} /> : kind === 'info' ? <InfoIcon /> : kind === 'cross' ? <CrossIcon size={14} /> : <HourglassIcon />}
    </span>
  );
}

/** A plain sentence with its emoji drawn as icons. */
export function withGlyphs(text: string): ReactNode {
  const parts = text.split(GLYPHS);
  if (parts.length === 1) return text;
  return parts.map((p, i) => (i % 2 === 1 ? <Glyph key={i} char={p} /> : p));
}

// The first screen: three cards that turn every six seconds, and Continue.

import { useEffect, useRef, useState } from 'react';
import { Wordmark } from '../theme/Wordmark';
import { TickIcon } from '../theme/icons';
import './onboarding.css';

const CARDS = [
  { key: 'plan', title: 'Build by deciding, not coding', line: 'Say what you want in plain words. I make a plan, you say yes, I build it.' },
  { key: 'checks', title: 'Every build is checked', line: 'Security, design and the AI itself are checked before anything is saved.' },
  { key: 'decision', title: 'Your decisions are remembered', line: 'What you decide once stays decided, in every chat and every build.' },
] as const;

const TURN_MS = 6000;

export const prefersReducedMotion = (): boolean =>
  typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function Welcome({ onContinue }: { onContinue: () => void }) {
  const [shown, setShown] = useState(0);
  const [changes, setChanges] = useState(0);
  const [reduced] = useState(prefersReducedMotion);
  const cont = useRef(onContinue);
  cont.current = onContinue;

  useEffect(() => {
    if (reduced) return;
    const t = setTimeout(() => {
      setShown((s) => (s + 1) % CARDS.length);
      setChanges((c) => c + 1);
    }, TURN_MS);
    return () => clearTimeout(t);
  }, [reduced, changes]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Enter' && !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey) {
        e.preventDefault();
        cont.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const card = CARDS[shown];
  return (
    <div className="murn-onboarding" data-first-welcome="">
      <div className="murn-drag-strip" />
      <div className="murn-welcome-mark">
        <Wordmark letterHeight={56} />
      </div>
      <div className="murn-welcome-middle">
        <div className="murn-welcome-halves">
        <ul className="murn-welcome-cards" aria-label="Three things to know">
          {CARDS.map((c, i) => (
            <li key={c.key}>
              <button
                type="button"
                className="murn-welcome-card"
                data-welcome-row={i}
                aria-pressed={i === shown}
                onClick={() => {
                  setShown(i);
                  setChanges((n) => n + 1);
                }}
              >
                <span className="murn-welcome-card-title">{c.title}</span>
                <span className="murn-welcome-card-line">{c.line}</span>
              </button>
            </li>
          ))}
        </ul>
        <div className="murn-illustration-panel" data-illustration-panel="">
          <div className="murn-illustration-slot" data-illustration-slot={card.key} aria-hidden="true">
            {card.key === 'plan' && <PlanIllustration />}
            {card.key === 'checks' && <ChecksIllustration />}
            {card.key === 'decision' && <DecisionIllustration />}
          </div>
          <div className="murn-progress-track">
            {!reduced && (
              <div key={changes} className="murn-row-progress murn-progress-bar" data-row-progress="" style={{ animationDuration: `${TURN_MS}ms` }} />
            )}
          </div>
        </div>
        </div>
      </div>
      <footer className="murn-onboarding-footer murn-welcome-footer">
        <PageDots active={0} />
        <button type="button" className="murn-inverted" data-welcome-continue="" onClick={onContinue}>
          Continue <span className="murn-hint">↵</span>
        </button>
      </footer>
    </div>
  );
}

export function PageDots({ active }: { active: 0 | 1 }) {
  return (
    <div className="murn-page-dots" data-page-dots="" aria-hidden="true">
      {[0, 1].map((i) => (
        <span key={i} className="murn-dot" data-dot-active={i === active ? '' : undefined} />
      ))}
    </div>
  );
}

function PlanIllustration() {
  return (
    <div className="murn-ill murn-ill-plan" data-illustration="plan">
      <div className="murn-ill-side">
        <strong>Bakery</strong>
        <div className="murn-ill-thread murn-ill-thread-on">
          <span className="murn-diamond" style={{ background: 'var(--accent)' }} />
          Footer colours
        </div>
        <div className="murn-ill-thread">
          <span className="murn-diamond" />
          Opening hours
        </div>
        <div className="murn-ill-thread">
          <span className="murn-diamond" />
          Menu page
        </div>
      </div>
      <div className="murn-ill-chat">
        <div className="murn-ill-msg murn-ill-founder">Make the footer dark, like the header.</div>
        <div className="murn-ill-msg">
          <div className="murn-ill-offer">
            <strong>Plan: a dark footer</strong>
            <div className="murn-ill-secondary">• Use the header's dark colour</div>
            <div className="murn-ill-secondary">• Make the footer text light</div>
          </div>
        </div>
        <div className="murn-ill-msg">Shall I build it?</div>
        <div className="murn-ill-msg murn-ill-founder">yes</div>
        <div className="murn-ill-built">
          <span style={{ color: 'var(--positive)' }}>
            <TickIcon size={11} />
          </span>
          Built. 1 file changed. Checked for security and design. Saved.
        </div>
      </div>
    </div>
  );
}

function ChecksIllustration() {
  const rows = [
    ['VELMOR', 'Security', 'Is the code safe to ship?'],
    ['DOLN', 'Design', 'Does it match what you decided?'],
    ['ZUB', 'AI Watch', 'Did the AI do what it said it did?'],
  ];
  return (
    <div className="murn-ill murn-ill-checks" data-illustration="checks">
      {rows.map(([name, role, question]) => (
        <div key={name} className="murn-ill-check">
          <span className="murn-ill-tick">
            <TickIcon size={13} />
          </span>
          <div>
            <div className="murn-ill-check-head">
              <span>{name}</span> <span className="murn-ill-secondary">{role}</span>
            </div>
            <div className="murn-ill-question">{question}</div>
          </div>
        </div>
      ))}
    </div>
  );
}

function DecisionIllustration() {
  return (
    <div className="murn-ill murn-ill-decision" data-illustration="decision">
      <div className="murn-ill-decision-card">
        <div className="murn-ill-decision-label">Your decision</div>
        <div className="murn-ill-decision-title">Prices always include VAT</div>
        <div className="murn-ill-decision-line">Every price on the site is shown with VAT included, in euros.</div>
      </div>
    </div>
  );
}

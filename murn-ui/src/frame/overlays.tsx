// Dialogs and menus: a layer that closes on a press outside or on Escape,
// and keeps keyboard focus inside while it shows.

import { useEffect, useRef, type ReactNode, type RefObject } from 'react';

function focusables(root: HTMLElement): HTMLElement[] {
  return [
    ...root.querySelectorAll<HTMLElement>(
      'button:not([disabled]), input:not([disabled]), [href], [tabindex]:not([tabindex="-1"])',
    ),
  ];
}

/** Calls onClose on Escape and on a press outside `ref`, while mounted. */
export function useDismiss(ref: RefObject<HTMLElement | null>, onClose: () => void, extra?: RefObject<HTMLElement | null>) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close.current();
      }
    };
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (ref.current?.contains(t) || extra?.current?.contains(t)) return;
      close.current();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('pointerdown', onDown, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('pointerdown', onDown, true);
    };
  }, [ref, extra]);
}

export function Dialog({
  label,
  onClose,
  children,
  layerMark,
  className,
  initialFocus,
}: {
  label: string;
  onClose: () => void;
  children: ReactNode;
  layerMark: string;
  className?: string;
  initialFocus?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, onClose);
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const root = box.current;
    if (root) {
      const first = (initialFocus && root.querySelector<HTMLElement>(initialFocus)) || focusables(root)[0];
      first?.focus();
    }
    return () => previous?.focus?.();
  }, [initialFocus]);
  const trap = (e: React.KeyboardEvent) => {
    if (e.key !== 'Tab' || !box.current) return;
    const items = focusables(box.current);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div className="murn-layer" {...{ [layerMark]: '' }}>
      <div ref={box} role="dialog" aria-modal="true" aria-label={label} className={className} onKeyDown={trap}>
        {children}
      </div>
    </div>
  );
}

import { useRef, type ReactNode, type RefObject } from 'react';
import { useDismiss } from '../frame/overlays';

export interface MenuItem {
  label: string;
  icon?: ReactNode;
  danger?: boolean;
  divider?: boolean;
  onChoose?: () => void;
}

/** The small menu of a sidebar row; choosing an item closes the menu first. */
export function RowMenu({
  items,
  onClose,
  anchor,
  label,
}: {
  items: MenuItem[];
  onClose: () => void;
  anchor: RefObject<HTMLElement | null>;
  label: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  // Closed from the keyboard or by an item, the menu gives the focus back to its
  // button, so that it does not fall onto the page with the item that had it.
  const close = () => {
    const inside = !!ref.current?.contains(document.activeElement);
    onClose();
    if (inside) anchor.current?.focus();
  };
  useDismiss(ref, close, anchor);
  const move = (e: React.KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const buttons = [...(ref.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
    const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.key === 'ArrowDown' ? (i + 1) % buttons.length : (i - 1 + buttons.length) % buttons.length;
    buttons[next]?.focus();
  };
  let focused = false;
  return (
    <div
      ref={ref}
      className="murn-menu murn-row-menu"
      role="menu"
      aria-label={label}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        move(e);
      }}
    >
      {items.map((item, i) => {
        if (item.divider) return <div key={i} className="murn-menu-divider" role="separator" />;
        const first = !focused;
        focused = true;
        return (
          <button
            key={i}
            type="button"
            role="menuitem"
            className={'murn-menu-item' + (item.danger ? ' murn-menu-danger' : '')}
            autoFocus={first}
            onClick={(e) => {
              e.stopPropagation();
              close();
              item.onChoose?.();
            }}
          >
            {item.icon}
            <span>{item.label}</span>
          </button>
        );
      })}
    </div>
  );
}

import { useRef, useState, type ReactNode, type RefObject } from 'react';
import type { Founder } from '../native/types';
import { FolderIcon, GearIcon, GridIcon, PersonIcon } from '../theme/icons';
import { initials, type View } from './layout';
import { useDismiss } from './overlays';

const ITEMS: Array<{ view: View; label: string; icon: ReactNode }> = [
  { view: 'bridge', label: 'Bridge', icon: <GridIcon size={18} /> },
  { view: 'projects', label: 'Projects', icon: <FolderIcon size={18} /> },
  { view: 'settings', label: 'Settings', icon: <GearIcon size={18} /> },
];

export function Rail({
  view,
  onView,
  founder,
  onAbout,
}: {
  view: View;
  onView: (v: View) => void;
  founder: Founder;
  onAbout: () => void;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const badge = useRef<HTMLButtonElement>(null);
  const name = founder.name.trim();
  const letters = initials(name);
  return (
    <nav className="murn-rail" data-rail="" aria-label="Places">
      {ITEMS.map((item) => (
        <button
          key={item.view}
          type="button"
          className="murn-rail-item"
          data-rail-item={item.label}
          aria-label={item.label}
          title={item.label}
          aria-current={view === item.view ? 'page' : undefined}
          onClick={() => onView(item.view)}
        >
          {item.icon}
        </button>
      ))}
      <div className="murn-rail-space" />
      <div className="murn-account">
        <button
          ref={badge}
          type="button"
          className="murn-account-badge"
          data-account-badge=""
          title={name || 'Account'}
          aria-label={name || 'Account'}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((o) => !o)}
        >
          {letters ? letters : <PersonIcon size={15} />}
        </button>
        {menuOpen && (
          <AccountMenu
            founder={founder}
            badge={badge}
            onClose={() => setMenuOpen(false)}
            onAbout={() => {
              setMenuOpen(false);
              onAbout();
            }}
          />
        )}
      </div>
    </nav>
  );
}

function AccountMenu({
  founder,
  badge,
  onClose,
  onAbout,
}: {
  founder: Founder;
  badge: RefObject<HTMLButtonElement | null>;
  onClose: () => void;
  onAbout: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  // A press on the badge is the badge's own toggle, not a press outside the menu.
  useDismiss(ref, onClose, badge);
  return (
    <div ref={ref} className="murn-menu murn-account-menu" data-account-menu="" role="menu">
      {founder.name.trim() !== '' && (
        <div className="murn-account-who">
          <div className="truncate murn-account-name">{founder.name}</div>
          {founder.email && <div className="truncate murn-account-email">{founder.email}</div>}
        </div>
      )}
      <button type="button" role="menuitem" className="murn-menu-item" autoFocus onClick={onAbout}>
        About MURN
      </button>
    </div>
  );
}

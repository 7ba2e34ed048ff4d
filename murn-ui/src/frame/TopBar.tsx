import { useState } from 'react';
import type { TabIcon } from '../native/types';
import { FolderIcon, PanelIcon } from '../theme/icons';
import { topBarLeftPadding, type View } from './layout';

export function TopBar({
  view,
  title,
  project,
  threadTitle,
  sidebarWidth,
  panelOpen,
  onTogglePanel,
}: {
  view: View;
  title: string | null;
  project: { name: string; icon: TabIcon | null } | null;
  threadTitle: string;
  sidebarWidth: number | null;
  panelOpen: boolean;
  onTogglePanel: () => void;
}) {
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const iconUrl = project?.icon?.url && project.icon.url !== failedUrl ? project.icon.url : null;
  return (
    <header className="murn-top-bar" data-top-bar="" style={{ paddingLeft: topBarLeftPadding(sidebarWidth) }}>
      <div className="murn-top-bar-left" data-breadcrumb="">
        {view === 'projects' && project && (
          <>
            <span className="murn-top-bar-icon" data-top-bar-icon="">
              {iconUrl ? (
                <img src={iconUrl} alt="" width={14} height={14} onError={() => setFailedUrl(iconUrl)} />
              ) : (
                <FolderIcon size={14} />
              )}
            </span>
            <span className="truncate murn-top-bar-name">{project.name}</span>
            {threadTitle !== '' && (
              <>
                <span className="murn-top-bar-sep" aria-hidden="true">
                  ›
                </span>
                <span className="truncate murn-top-bar-thread">{threadTitle}</span>
              </>
            )}
          </>
        )}
        {view !== 'projects' && title && <span className="truncate murn-top-bar-name">{title}</span>}
      </div>
      {view === 'projects' && project && (
        <button
          type="button"
          className="murn-panel-toggle"
          data-preview-toggle=""
          data-panel-open={panelOpen ? 'true' : 'false'}
          aria-label={panelOpen ? 'Hide panel' : 'Show panel'}
          title={panelOpen ? 'Hide panel' : 'Show panel'}
          aria-pressed={panelOpen}
          onClick={onTogglePanel}
        >
          <PanelIcon size={16} filled={panelOpen} />
        </button>
      )}
    </header>
  );
}

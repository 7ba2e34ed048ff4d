import { useState } from 'react';
import { Dialog } from '../frame/overlays';
import { openHelpEmail, revealLogFile } from '../native/commands';

export function HelpDialog({ onClose }: { onClose: () => void }) {
  const [message, setMessage] = useState<string | null>(null);
  return (
    <Dialog label="Need help?" layerMark="data-get-help" className="murn-dialog murn-help-dialog" onClose={onClose}>
      <h2 className="murn-dialog-title">Need help?</h2>
      <p className="murn-help-lead">Write to us and we'll get back to you.</p>
      <div className="murn-help-buttons">
        <button
          type="button"
          className="murn-inverted"
          data-help-email=""
          onClick={() => void openHelpEmail().catch(() => setMessage("Your email app didn't open."))}
        >
          Email us
        </button>
        <button
          type="button"
          className="murn-outline-button"
          data-help-log=""
          onClick={() => void revealLogFile().catch(() => setMessage("There's no log file yet."))}
        >
          Show log file
        </button>
      </div>
      {message && (
        <p className="murn-help-message" role="status">
          {message}
        </p>
      )}
    </Dialog>
  );
}

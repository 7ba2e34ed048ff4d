import { Dialog } from '../frame/overlays';
import { APP_NAME, APP_VERSION } from '../settings';

export function AboutDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog label="About MURN" layerMark="data-about" className="murn-dialog murn-about" onClose={onClose}>
      <img className="murn-about-mark" src="/murn-mark-white.svg" alt="" width={40} height={40} />
      <div className="murn-about-name">{APP_NAME}</div>
      <div className="murn-about-version" data-about-version="">
        Version {APP_VERSION}
      </div>
      <button type="button" className="murn-about-close" onClick={onClose}>
        Close
      </button>
    </Dialog>
  );
}

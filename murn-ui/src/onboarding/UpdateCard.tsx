// Tells of a newer version; asks again every 24 hours while it shows.

import { useEffect, useState } from 'react';
import { openUpdateDownload, updateNoticeCheck } from '../native/commands';
import type { UpdateNotice } from '../native/types';
import { readDismissedVersion, writeDismissedVersion } from '../frame/storage';
import { CrossIcon } from '../theme/icons';

const DAY_MS = 24 * 60 * 60 * 1000;

export function UpdateCard() {
  const [notice, setNotice] = useState<UpdateNotice | null>(null);
  const [imageFailed, setImageFailed] = useState(false);

  useEffect(() => {
    let live = true;
    const check = () =>
      updateNoticeCheck(readDismissedVersion()).then(
        (n) => {
          if (!live) return;
          setNotice(n ?? null);
          setImageFailed(false);
        },
        () => undefined,
      );
    void check();
    const timer = setInterval(check, DAY_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  if (!notice) return null;
  const dismiss = () => {
    writeDismissedVersion(notice.version);
    setNotice(null);
  };
  const image = notice.image_data && !imageFailed ? notice.image_data : null;
  return (
    <div className="murn-update-card" data-update-card="" role="status">
      {image && <img className="murn-update-image" src={image} alt="" onError={() => setImageFailed(true)} />}
      <button
        type="button"
        className={'murn-update-close' + (image ? ' murn-update-close-backed' : '')}
        data-update-close=""
        aria-label="Close"
        onClick={dismiss}
      >
        <CrossIcon size={14} />
      </button>
      <div className="murn-update-body">
        <div className="murn-update-title" data-update-title="" style={{ paddingRight: image ? 0 : 24 }}>
          {notice.title}
        </div>
        <div className="murn-update-text" data-update-text="">
          {notice.text}
        </div>
        <div className="murn-update-actions">
          <button type="button" className="murn-update-later" data-update-later="" onClick={dismiss}>
            Later
          </button>
          <button type="button" className="murn-update-download" onClick={() => void openUpdateDownload(notice.download_url)}>
            Download update
          </button>
        </div>
      </div>
    </div>
  );
}

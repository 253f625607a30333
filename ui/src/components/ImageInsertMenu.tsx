import { useState, type ReactNode } from 'react';
import { convertFileSrc, errorText, openDialog } from '../bridge';
import { captureScreenshot, listQuorfiles, type ReceivedFileInfo } from '../bridge/commands';
import { formatFileSize, receivedDisplayName } from '../lib/receivedFiles';
import { insertPath } from '../stores/terminalPanes';
import { showNotice } from '../stores/useNoticeStore';
import { CameraIcon, ImageIcon, PhoneIcon, ScreenshotIcon } from './icons';
import ListRow from './ListRow';
import { usePopover } from './usePopover';

export interface ImageInsertMenuProps {
  onInsertText: (text: string) => void;
}

/** The capture's answer when the user ended it without a picture. */
export const SCREENSHOT_CANCELLED = 'Screenshot cancelled';

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'tiff'];

const divider = <div className="menu-divider" />;

function MenuRow({ icon, label, active, onClick }: { icon: ReactNode; label: string; active?: boolean; onClick: () => void }) {
  return (
    <ListRow role="menuitem" active={active} onClick={onClick} className="image-menu-row">
      <span className="image-menu-icon">{icon}</span>
      {label}
    </ListRow>
  );
}

function FileRow({ file, onChoose }: { file: ReceivedFileInfo; onChoose: () => void }) {
  const name = receivedDisplayName(file.name);
  return (
    <ListRow data-testid="received-file" onClick={onChoose} className="received-file-row">
      <img src={convertFileSrc(file.path)} alt={file.name} className="received-file-thumbnail" />
      <span className="menu-row-text">
        <span className="received-file-name truncate">{name}</span>
        <span className="received-file-size">{formatFileSize(file.size)}</span>
      </span>
    </ListRow>
  );
}

export default function ImageInsertMenu({ onInsertText }: ImageInsertMenuProps) {
  const [expanded, setExpanded] = useState(false);
  const [files, setFiles] = useState<ReceivedFileInfo[]>([]);
  const { open, setOpen, close, buttonRef, panelRef } = usePopover(() => setExpanded(false));

  const selectImage = () => {
    close();
    openDialog({ multiple: false, filters: [{ name: 'Images', extensions: IMAGE_EXTENSIONS }] }).then(
      (path) => {
        if (typeof path === 'string' && path !== '') insertPath(path, onInsertText);
      },
      (e: unknown) => showNotice(`The file dialog failed: ${errorText(e)}`),
    );
  };

  const screenshot = () => {
    close();
    captureScreenshot().then(
      (path) => {
        if (typeof path === 'string' && path !== '') insertPath(path, onInsertText);
      },
      (e: unknown) => {
        const reason = errorText(e);
        // The user pressing Escape needs no answer; every other failure says why.
        if (reason !== SCREENSHOT_CANCELLED) showNotice(`Screenshot failed: ${reason}`);
      },
    );
  };

  const showReceived = () => {
    setExpanded(true);
    listQuorfiles().then(
      (list) => setFiles(Array.isArray(list) ? list : []),
      () => setFiles([]),
    );
  };

  const insertReceived = (file: ReceivedFileInfo) => {
    close();
    insertPath(file.path, onInsertText);
  };

  return (
    <div className="menu-anchor">
      <button
        ref={buttonRef}
        type="button"
        aria-label="Insert Image"
        data-tooltip="Insert Image"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          setExpanded(false);
          if (open) close();
          else setOpen(true);
        }}
        className="icon-button"
      >
        <CameraIcon />
      </button>
      {open && (
        <div
          ref={panelRef}
          role="menu"
          aria-label="Insert Image"
          className="menu-panel image-menu-panel"
          style={{ width: expanded ? 340 : 200 }}
        >
          <MenuRow icon={<ImageIcon />} label="Select Image" onClick={selectImage} />
          {divider}
          <MenuRow icon={<ScreenshotIcon />} label="Screenshot" onClick={screenshot} />
          {divider}
          <MenuRow icon={<PhoneIcon />} label="QuorFiles" active={expanded} onClick={showReceived} />
          {expanded && (
            <>
              {divider}
              <div data-testid="received-files" className="received-files">
                {files.length === 0 ? (
                  <div className="received-files-empty">No files received from mobile yet</div>
                ) : (
                  files.map((file) => <FileRow key={file.path} file={file} onChoose={() => insertReceived(file)} />)
                )}
              </div>
            </>
          )}
        </div>
      )}
    </div>
  );
}

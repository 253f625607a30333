import { useState, type ReactNode } from 'react';
import { convertFileSrc, errorText, openDialog } from '../bridge';
import { captureScreenshot, listQuorfiles, type ReceivedFileInfo } from '../bridge/commands';
import { formatFileSize, receivedDisplayName } from '../lib/receivedFiles';
import { insertPath } from '../stores/terminalPanes';
import { showNotice } from '../stores/useNoticeStore';
import { colors } from '../theme';
import { CameraIcon, ImageIcon, PhoneIcon, ScreenshotIcon } from './icons';
import ListRow from './ListRow';
import { iconButton, menuPanel } from './styles';
import { usePopover } from './usePopover';

export interface ImageInsertMenuProps {
  onInsertText: (text: string) => void;
}

/** The capture's answer when the user ended it without a picture. */
export const SCREENSHOT_CANCELLED = 'Screenshot cancelled';

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'tiff'];

const divider = <div style={{ height: 1, background: 'rgba(255,255,255,0.08)' }} />;

function MenuRow({ icon, label, active, onClick }: { icon: ReactNode; label: string; active?: boolean; onClick: () => void }) {
  return (
    <ListRow role="menuitem" active={active} onClick={onClick} style={{ padding: '10px 12px', fontSize: 13, color: '#fff' }}>
      <span style={{ display: 'flex', color: colors.textSecondary }}>{icon}</span>
      {label}
    </ListRow>
  );
}

function FileRow({ file, onChoose }: { file: ReceivedFileInfo; onChoose: () => void }) {
  const name = receivedDisplayName(file.name);
  return (
    <ListRow data-testid="received-file" onClick={onChoose} style={{ padding: '6px 12px' }}>
      <img
        src={convertFileSrc(file.path)}
        alt={file.name}
        style={{
          width: 64,
          height: 64,
          objectFit: 'cover',
          borderRadius: 6,
          flexShrink: 0,
          background: '#ffffff0d',
          // A thumbnail that cannot load keeps its box; its name stands beside it anyway.
          overflow: 'hidden',
          color: 'transparent',
        }}
      />
      <span style={{ minWidth: 0, flex: 1 }}>
        <span className="truncate" style={{ display: 'block', fontSize: 12, color: '#fff' }}>
          {name}
        </span>
        <span style={{ display: 'block', fontSize: 10, color: 'rgba(255,255,255,0.4)' }}>
          {formatFileSize(file.size)}
        </span>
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
    <div style={{ position: 'relative' }}>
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
        style={iconButton}
      >
        <CameraIcon />
      </button>
      {open && (
        <div
          ref={panelRef}
          role="menu"
          aria-label="Insert Image"
          style={{ ...menuPanel, width: expanded ? 340 : 200, transition: 'width 0.15s' }}
        >
          <MenuRow icon={<ImageIcon />} label="Select Image" onClick={selectImage} />
          {divider}
          <MenuRow icon={<ScreenshotIcon />} label="Screenshot" onClick={screenshot} />
          {divider}
          <MenuRow icon={<PhoneIcon />} label="QuorFiles" active={expanded} onClick={showReceived} />
          {expanded && (
            <>
              {divider}
              <div data-testid="received-files" style={{ maxHeight: 360, overflowY: 'auto', padding: '4px 0' }}>
                {files.length === 0 ? (
                  <div style={{ padding: '16px 12px', fontSize: 12, textAlign: 'center', color: 'rgba(255,255,255,0.4)' }}>
                    No files received from mobile yet
                  </div>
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

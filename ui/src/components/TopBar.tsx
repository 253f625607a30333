import { useEffect, useState } from 'react';
import { getVersion } from '../bridge';
import type { AiTool } from '../lib/aiTools';
import { queueBadge } from '../lib/format';
import type { ViewMode } from '../stores/useSessionStore';
import AiToolsMenu from './AiToolsMenu';
import { FolderIcon, MicIcon, QueueIcon } from './icons';
import ImageInsertMenu from './ImageInsertMenu';
import { StarterProjectsButton } from './StarterProjectsModal';
import WebcamButton from './WebcamButton';

/**
 * Controls of features that are not part of this build are simply absent: each optional handler
 * shows its control only when given.
 */
export interface TopBarProps {
  queueCount: number;
  hasTerminals: boolean;
  onCloseAll: () => void;
  viewMode: ViewMode;
  onToggleViewMode: () => void;
  onToggleQueue?: () => void;
  onToggleVoice?: () => void;
  onToggleFolders?: () => void;
  onInsertText?: (text: string) => void;
  onToggleRepos?: () => void;
  onLaunchTool?: (command: string) => void;
  onShowToolSetup?: (tool: AiTool) => void;
  onToggleWebcam?: () => void;
  /** The webcam store's `running`, shown as a dot on the webcam button. */
  isWebcamStreaming?: boolean;
}

function SquareIcon({ divided }: { divided: boolean }) {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="1" y="1" width="12" height="12" rx="2" />
      {divided && <line x1="7" y1="1" x2="7" y2="13" />}
    </svg>
  );
}

export default function TopBar({
  queueCount,
  hasTerminals,
  onCloseAll,
  viewMode,
  onToggleViewMode,
  onToggleQueue,
  onToggleVoice,
  onToggleFolders,
  onInsertText,
  onToggleRepos,
  onLaunchTool,
  onShowToolSetup,
  onToggleWebcam,
  isWebcamStreaming = false,
}: TopBarProps) {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    getVersion().then(
      (v) => {
        if (alive && typeof v === 'string' && v !== '') setVersion(v);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const badge = queueBadge(queueCount);
  const split = viewMode === 'split';

  return (
    <div
      data-drag-region
      data-testid="top-bar"
      className="top-bar select-none"
    >
      <div data-drag-region className="top-bar-start">
        {hasTerminals && (
          <>
            <button
              type="button"
              aria-label={split ? 'Tabbed view' : 'Split view'}
              data-tooltip={split ? 'Tabbed view' : 'Split view'}
              onClick={onToggleViewMode}
              className={split ? 'icon-button is-on' : 'icon-button'}
            >
              <SquareIcon divided={!split} />
            </button>
            <button
              type="button"
              aria-label="Close all tabs"
              data-tooltip="Close all tabs"
              onClick={onCloseAll}
              className="top-bar-close-all"
            >
              Close All
            </button>
          </>
        )}
      </div>

      <div data-drag-region className="wordmark">
        <span data-drag-region className="wordmark-name">
          QUORVANTIS
        </span>
        {version !== null && (
          <span data-drag-region data-testid="app-version" className="wordmark-version">
            v{version}
          </span>
        )}
      </div>

      <div className="top-bar-end">
        {hasTerminals && (
          <>
            {onToggleWebcam && <WebcamButton onToggleWebcam={onToggleWebcam} isStreaming={isWebcamStreaming} />}
            {onInsertText && <ImageInsertMenu onInsertText={onInsertText} />}
            {onToggleRepos && <StarterProjectsButton onToggleRepos={onToggleRepos} />}
            {onToggleQueue && (
              <button
                type="button"
                aria-label="Command Queue"
                data-tooltip="Command Queue"
                onClick={onToggleQueue}
                className="icon-button"
              >
                <QueueIcon />
                {badge !== null && (
                  <span data-testid="queue-badge" className="queue-badge">
                    {badge}
                  </span>
                )}
              </button>
            )}
            {onToggleVoice && (
              <button
                type="button"
                aria-label="Voice Command"
                data-tooltip="Voice Command"
                onClick={onToggleVoice}
                className="icon-button"
              >
                <MicIcon />
              </button>
            )}
            {onToggleFolders && (
              <button
                type="button"
                aria-label="Projects"
                data-tooltip="Projects"
                onClick={onToggleFolders}
                className="icon-button"
              >
                <FolderIcon />
              </button>
            )}
            {onLaunchTool && onShowToolSetup && (
              <AiToolsMenu onLaunchTool={onLaunchTool} onShowToolSetup={onShowToolSetup} />
            )}
          </>
        )}
      </div>
    </div>
  );
}

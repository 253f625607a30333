import { useEffect, useState } from 'react';
import { getVersion } from '../bridge';
import type { AiTool } from '../lib/aiTools';
import { queueBadge } from '../lib/format';
import type { ViewMode } from '../stores/useSessionStore';
import { colors } from '../theme';
import AiToolsMenu from './AiToolsMenu';
import { FolderIcon, MicIcon, QueueIcon } from './icons';
import ImageInsertMenu from './ImageInsertMenu';
import { StarterProjectsButton } from './StarterProjectsModal';
import { iconButton } from './styles';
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
      className="select-none"
      style={{
        height: 44,
        flexShrink: 0,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'space-between',
        padding: '0 12px',
        background: colors.background,
        borderBottom: '1px solid rgba(255,255,255,0.08)',
      }}
    >
      <div data-drag-region style={{ flex: 1, display: 'flex', alignItems: 'center', gap: 8, minWidth: 0 }}>
        {hasTerminals && (
          <>
            <button
              type="button"
              aria-label={split ? 'Tabbed view' : 'Split view'}
              data-tooltip={split ? 'Tabbed view' : 'Split view'}
              data-tooltip-align="start"
              onClick={onToggleViewMode}
              style={{ ...iconButton, color: split ? colors.accent : colors.textSecondary }}
            >
              <SquareIcon divided={!split} />
            </button>
            <button
              type="button"
              aria-label="Close all tabs"
              data-tooltip="Close all tabs"
              onClick={onCloseAll}
              style={{ fontSize: 11, color: colors.textSecondary, padding: '4px 6px', borderRadius: 6 }}
            >
              Close All
            </button>
          </>
        )}
      </div>

      <div data-drag-region style={{ display: 'flex', alignItems: 'baseline', gap: 6 }}>
        <span
          data-drag-region
          style={{ fontSize: 12, fontWeight: 600, letterSpacing: '0.2em', color: colors.textSecondary }}
        >
          QUORVANTIS
        </span>
        {version !== null && (
          <span data-drag-region data-testid="app-version" style={{ fontSize: 10, color: 'rgba(255,255,255,0.25)' }}>
            v{version}
          </span>
        )}
      </div>

      <div style={{ flex: 1, display: 'flex', alignItems: 'center', justifyContent: 'flex-end', gap: 4, minWidth: 0 }}>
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
                style={iconButton}
              >
                <QueueIcon />
                {badge !== null && (
                  <span
                    data-testid="queue-badge"
                    style={{
                      position: 'absolute',
                      top: -2,
                      right: -2,
                      minWidth: 15,
                      height: 15,
                      padding: '0 3px',
                      borderRadius: 8,
                      background: colors.accent,
                      color: colors.background,
                      fontSize: 9,
                      fontWeight: 700,
                      lineHeight: '15px',
                      textAlign: 'center',
                    }}
                  >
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
                style={iconButton}
              >
                <MicIcon />
              </button>
            )}
            {onToggleFolders && (
              <button
                type="button"
                aria-label="Projects"
                data-tooltip="Projects"
                data-tooltip-align="end"
                onClick={onToggleFolders}
                style={iconButton}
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

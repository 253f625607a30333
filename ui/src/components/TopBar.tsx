import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { getVersion } from '../bridge';
import { queueBadge } from '../lib/format';
import type { ViewMode } from '../stores/useSessionStore';
import { colors } from '../theme';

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
  /** Controls owned by other features (webcam, image insert, starter projects, tools menu). */
  extraControls?: ReactNode;
}

const iconButton: CSSProperties = {
  position: 'relative',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  width: 28,
  height: 28,
  borderRadius: 6,
  color: colors.textSecondary,
};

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
  extraControls,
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
              title={split ? 'Tabbed view' : 'Split view'}
              onClick={onToggleViewMode}
              style={{ ...iconButton, color: split ? colors.accent : colors.textSecondary }}
            >
              <SquareIcon divided={!split} />
            </button>
            <button
              type="button"
              title="Close all tabs"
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
            {extraControls}
            {onToggleQueue && (
              <button type="button" title="Command Queue" onClick={onToggleQueue} style={iconButton}>
                <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5">
                  <line x1="3" y1="4" x2="13" y2="4" />
                  <line x1="3" y1="8" x2="13" y2="8" />
                  <line x1="3" y1="12" x2="9" y2="12" />
                </svg>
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
              <button type="button" title="Voice Command" onClick={onToggleVoice} style={iconButton}>
                <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5">
                  <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" />
                  <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5v2" />
                </svg>
              </button>
            )}
            {onToggleFolders && (
              <button type="button" title="Projects" onClick={onToggleFolders} style={iconButton}>
                <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5">
                  <path d="M1.5 4a1 1 0 0 1 1-1h3.5l1.5 1.5h6a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z" />
                </svg>
              </button>
            )}
          </>
        )}
      </div>
    </div>
  );
}

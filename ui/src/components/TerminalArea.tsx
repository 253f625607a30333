import { useNewTerminalStore } from '../stores/useNewTerminalStore';
import { useSessionEvents, useSessionStore } from '../stores/useSessionStore';
import { colors } from '../theme';
import TerminalPane from './TerminalPane';

/**
 * Every open terminal, side by side or one at a time. In the tabbed view the hidden panes stay
 * mounted, so their terminals keep running and switching never re-creates one.
 */
export default function TerminalArea() {
  useSessionEvents();
  const sessions = useSessionStore((s) => s.sessions);
  const activeId = useSessionStore((s) => s.activeId);
  const split = useSessionStore((s) => s.viewMode) === 'split';

  return (
    <div
      data-testid="terminal-area"
      style={{
        flex: 1,
        minHeight: 0,
        overflow: 'hidden',
        position: 'relative',
        display: split ? 'flex' : 'block',
      }}
    >
      {sessions.length === 0 ? (
        <div
          style={{
            height: '100%',
            width: '100%',
            flex: 1,
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            justifyContent: 'center',
            gap: 16,
          }}
        >
          <div style={{ color: colors.textSecondary, fontSize: 14 }}>No terminals open</div>
          <button
            type="button"
            onClick={() => useNewTerminalStore.getState().show()}
            style={{
              background: colors.accent,
              color: colors.background,
              fontSize: 13,
              fontWeight: 600,
              padding: '8px 16px',
              borderRadius: 8,
            }}
          >
            New Terminal
          </button>
        </div>
      ) : (
        sessions.map((session, index) => {
          const active = session.id === activeId;
          const visible = split || active;
          return (
            <div
              key={session.id}
              style={
                split
                  ? {
                      flex: '1 1 0',
                      minWidth: 0,
                      height: '100%',
                      borderRight: index < sessions.length - 1 ? '1px solid rgba(255, 255, 255, 0.1)' : undefined,
                    }
                  : {
                      position: 'absolute',
                      inset: 0,
                      visibility: visible ? 'visible' : 'hidden',
                      pointerEvents: visible ? 'auto' : 'none',
                    }
              }
            >
              <TerminalPane
                sessionId={session.id}
                isVisible={visible}
                isFocused={active}
                onFocus={() => useSessionStore.getState().setActive(session.id)}
                initialDir={session.initialDir}
                tmuxName={session.tmuxName}
              />
            </div>
          );
        })
      )}
    </div>
  );
}

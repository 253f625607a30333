import { useNewTerminalStore } from '../stores/useNewTerminalStore';
import { useSessionEvents, useSessionStore } from '../stores/useSessionStore';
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
      className={split ? 'terminal-area is-split' : 'terminal-area'}
    >
      {sessions.length === 0 ? (
        <div className="terminal-empty">
          <div className="terminal-empty-text">No terminals open</div>
          <button
            type="button"
            onClick={() => useNewTerminalStore.getState().show()}
            className="terminal-empty-button"
          >
            New Terminal
          </button>
        </div>
      ) : (
        sessions.map((session) => {
          const active = session.id === activeId;
          const visible = split || active;
          return (
            <div key={session.id} className={visible ? 'terminal-slot' : 'terminal-slot is-hidden'}>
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

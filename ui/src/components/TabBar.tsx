import { useState } from 'react';
import { colors } from '../theme';
import { originIcons, parseTmuxSessionName, useSessionStore, type TerminalSession } from '../stores/useSessionStore';

export interface TabBarProps {
  onNewTerminal: () => void;
}

function Tab({ session, active }: { session: TerminalSession; active: boolean }) {
  const setActive = useSessionStore((s) => s.setActive);
  const closeSession = useSessionStore((s) => s.closeSession);
  const [hover, setHover] = useState(false);
  const [closeHover, setCloseHover] = useState(false);
  const { icon, label } = parseTmuxSessionName(session.tmuxName);

  return (
    <div
      role="tab"
      aria-selected={active}
      data-tab-id={session.id}
      title={session.title}
      onClick={() => setActive(session.id)}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 6,
        flexShrink: 0,
        padding: '6px 12px',
        borderRadius: 6,
        fontSize: 12,
        cursor: 'pointer',
        userSelect: 'none',
        whiteSpace: 'nowrap',
        background: active ? 'rgba(255,255,255,0.10)' : 'transparent',
        color: active ? colors.accent : colors.textSecondary,
      }}
    >
      <span style={{ fontSize: 10, opacity: 0.7 }}>{originIcons[icon]}</span>
      <span
        data-tab-label
        style={{ maxWidth: 120, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
      >
        {label}
      </span>
      <button
        type="button"
        aria-label="Close tab"
        onClick={(e) => {
          e.stopPropagation();
          closeSession(session.id);
        }}
        onMouseEnter={() => setCloseHover(true)}
        onMouseLeave={() => setCloseHover(false)}
        style={{
          visibility: hover ? 'visible' : 'hidden',
          color: closeHover ? colors.danger : 'inherit',
          fontSize: 12,
          lineHeight: 1,
          padding: 0,
        }}
      >
        ×
      </button>
    </div>
  );
}

export default function TabBar({ onNewTerminal }: TabBarProps) {
  const sessions = useSessionStore((s) => s.sessions);
  const activeId = useSessionStore((s) => s.activeId);

  return (
    <div
      role="tablist"
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 2,
        minHeight: 36,
        padding: '0 8px',
        background: 'rgba(255,255,255,0.03)',
        overflowX: 'auto',
        overflowY: 'hidden',
        flexShrink: 0,
      }}
    >
      {sessions.map((s) => (
        <Tab key={s.id} session={s} active={s.id === activeId} />
      ))}
      <button
        type="button"
        title="New tab"
        onClick={() => onNewTerminal()}
        style={{ flexShrink: 0, fontSize: 14, color: colors.textSecondary, padding: '4px 8px' }}
      >
        +
      </button>
    </div>
  );
}

import { useEffect, useRef, useState } from 'react';
import { killTmuxSession, listTmuxSessions } from '../bridge/commands';
import { colors } from '../theme';
import DialogFrame from './DialogFrame';
import {
  originIcons,
  parseTmuxSessionName,
  useSessionStore,
  type ClosedSession,
} from '../stores/useSessionStore';

export interface NewTerminalDialogProps {
  onConfirm: (name: string) => void;
  onClose: () => void;
  defaultName?: string;
}

const originTitles: Record<string, string> = {
  mobile: 'Created on mobile',
  desktop: 'Created on desktop',
  terminal: 'Terminal session',
};

function RestoreRow({ record, onRestore, onDiscard }: { record: ClosedSession; onRestore: () => void; onDiscard: () => void }) {
  const [hover, setHover] = useState(false);
  const [focusWithin, setFocusWithin] = useState(false);
  const [discardHover, setDiscardHover] = useState(false);
  const { icon, label } = parseTmuxSessionName(record.tmuxName);
  return (
    <div
      role="button"
      tabIndex={0}
      data-restore-row={record.tmuxName}
      onClick={onRestore}
      onKeyDown={(e) => {
        // A row that acts as a button answers the keyboard like one.
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          onRestore();
        }
      }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      // The discard mark shows while the row or the mark has the keyboard, so Tab reaches it.
      onFocus={() => setFocusWithin(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusWithin(false);
      }}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 8,
        padding: '6px 10px',
        borderRadius: 8,
        cursor: 'pointer',
        background: hover ? 'rgba(255,255,255,0.1)' : 'rgba(255,255,255,0.05)',
      }}
    >
      <span title={originTitles[icon]} style={{ fontSize: 12, opacity: 0.7 }}>
        {originIcons[icon]}
      </span>
      <span
        style={{
          flex: 1,
          minWidth: 0,
          fontFamily: 'ui-monospace, "SF Mono", Menlo, monospace',
          fontSize: 12,
          color: colors.textPrimary,
          overflow: 'hidden',
          textOverflow: 'ellipsis',
          whiteSpace: 'nowrap',
        }}
      >
        {label}
      </span>
      <button
        type="button"
        title="Discard session"
        onClick={(e) => {
          e.stopPropagation();
          onDiscard();
        }}
        onMouseEnter={() => setDiscardHover(true)}
        onMouseLeave={() => setDiscardHover(false)}
        style={{
          visibility: hover || focusWithin ? 'visible' : 'hidden',
          color: discardHover ? colors.danger : 'rgba(255,255,255,0.3)',
          fontSize: 14,
          lineHeight: 1,
          padding: '0 2px',
        }}
      >
        ×
      </button>
    </div>
  );
}

function kill(name: string): void {
  killTmuxSession({ name }).catch(() => {});
}

export default function NewTerminalDialog({ onConfirm, onClose, defaultName }: NewTerminalDialogProps) {
  const [name, setName] = useState(defaultName ?? '');
  const inputRef = useRef<HTMLInputElement>(null);
  const closedSessions = useSessionStore((s) => s.closedSessions);
  const [clearHover, setClearHover] = useState(false);
  const [focused, setFocused] = useState(false);

  useEffect(() => {
    const input = inputRef.current;
    if (input) {
      input.focus();
      if (defaultName) input.select();
    }
    listTmuxSessions()
      .then((names) => {
        if (Array.isArray(names) && names.length > 0) {
          useSessionStore.getState().loadClosedSessions(names.filter((n) => typeof n === 'string'));
        }
      })
      .catch(() => {});
    // Runs once per opening; later changes of the default name keep what was typed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const create = () => {
    onConfirm(name.trim() || 'Terminal');
    onClose();
  };

  const restore = (tmuxName: string) => {
    useSessionStore.getState().restoreClosedSession(tmuxName);
    onClose();
  };

  // The control pressed goes away with its row, so the keyboard moves to the name field.
  const discard = (tmuxName: string) => {
    kill(tmuxName);
    useSessionStore.getState().removeClosedSession(tmuxName);
    inputRef.current?.focus();
  };

  const clearAll = () => {
    for (const record of useSessionStore.getState().closedSessions) kill(record.tmuxName);
    useSessionStore.getState().clearClosedSessions();
    inputRef.current?.focus();
  };

  const buttonBase = {
    flex: 1,
    padding: '8px 0',
    borderRadius: 8,
    fontSize: 14,
  } as const;

  return (
    <DialogFrame
      title="New Terminal"
      onClose={onClose}
      width={384}
      footer={
        <div style={{ display: 'flex', gap: 8 }}>
          <button
            type="button"
            onClick={onClose}
            style={{ ...buttonBase, color: colors.textSecondary, background: 'rgba(255,255,255,0.1)' }}
          >
            Cancel
          </button>
          <button
            type="button"
            onClick={create}
            style={{ ...buttonBase, fontWeight: 600, color: colors.background, background: colors.accent }}
          >
            Create
          </button>
        </div>
      }
    >
      {closedSessions.length > 0 && (
        <div data-restore-block style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
          <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
            <span
              style={{
                fontSize: 12,
                fontWeight: 500,
                textTransform: 'uppercase',
                letterSpacing: '0.05em',
                color: colors.textSecondary,
              }}
            >
              Restore Session
            </span>
            <button
              type="button"
              onClick={clearAll}
              onMouseEnter={() => setClearHover(true)}
              onMouseLeave={() => setClearHover(false)}
              style={{
                fontSize: 10,
                color: colors.textSecondary,
                padding: '2px 6px',
                borderRadius: 4,
                background: clearHover ? 'rgba(255,255,255,0.1)' : 'transparent',
              }}
            >
              Clear All
            </button>
          </div>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 4, maxHeight: 128, overflowY: 'auto' }}>
            {closedSessions.map((record, i) => (
              <RestoreRow
                key={`${record.tmuxName}-${i}`}
                record={record}
                onRestore={() => restore(record.tmuxName)}
                onDiscard={() => discard(record.tmuxName)}
              />
            ))}
          </div>
          <div style={{ height: 1, background: 'rgba(255,255,255,0.08)' }} />
        </div>
      )}

      <style>{'.new-terminal-name::placeholder { color: rgba(255, 255, 255, 0.3); }'}</style>
      <input
        ref={inputRef}
        type="text"
        value={name}
        placeholder="e.g., my-project"
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => setName(e.target.value)}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
            e.preventDefault();
            create();
          }
        }}
        className="new-terminal-name"
        style={{
          width: '100%',
          padding: '8px 12px',
          fontFamily: 'ui-monospace, "SF Mono", Menlo, monospace',
          fontSize: 14,
          color: colors.textPrimary,
          background: 'rgba(255,255,255,0.05)',
          borderRadius: 8,
          outline: 'none',
          boxShadow: focused ? `0 0 0 1px ${colors.textPrimary}` : 'none',
        }}
      />
    </DialogFrame>
  );
}

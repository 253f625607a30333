import { useEffect, useRef, useState } from 'react';
import { killTmuxSession, listTmuxSessions } from '../bridge/commands';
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
      className="restore-row"
    >
      <span role="img" aria-label={originTitles[icon]} data-tooltip={originTitles[icon]} className="restore-origin">
        {originIcons[icon]}
      </span>
      <span className="restore-label">{label}</span>
      <button
        type="button"
        aria-label="Discard session"
        data-tooltip="Discard session"
        onClick={(e) => {
          e.stopPropagation();
          onDiscard();
        }}
        className="restore-discard"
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

  // The control pressed goes away with its row; the keyboard goes to the main field, the name.
  const discard = (tmuxName: string) => {
    kill(tmuxName);
    useSessionStore.getState().removeClosedSession(tmuxName);
  };

  const clearAll = () => {
    for (const record of useSessionStore.getState().closedSessions) kill(record.tmuxName);
    useSessionStore.getState().clearClosedSessions();
  };

  return (
    <DialogFrame
      title="New Terminal"
      onClose={onClose}
      width={384}
      footer={
        <div className="new-terminal-actions">
          <button type="button" onClick={onClose} className="new-terminal-button">
            Cancel
          </button>
          <button type="button" onClick={create} className="new-terminal-button is-primary">
            Create
          </button>
        </div>
      }
    >
      {closedSessions.length > 0 && (
        <div data-restore-block className="restore-block">
          <div className="restore-head">
            <span className="restore-title">Restore Session</span>
            <button type="button" onClick={clearAll} className="restore-clear">
              Clear All
            </button>
          </div>
          <div className="restore-list">
            {closedSessions.map((record, i) => (
              <RestoreRow
                key={`${record.tmuxName}-${i}`}
                record={record}
                onRestore={() => restore(record.tmuxName)}
                onDiscard={() => discard(record.tmuxName)}
              />
            ))}
          </div>
          <div className="restore-divider" />
        </div>
      )}

      <input
        ref={inputRef}
        data-main-field
        type="text"
        value={name}
        placeholder="e.g., my-project"
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
            e.preventDefault();
            create();
          }
        }}
        className="new-terminal-name"
      />
    </DialogFrame>
  );
}

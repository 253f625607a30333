import { useRef, useState, type CSSProperties } from 'react';
import { sendAll } from '../stores/terminalPanes';
import { useCommandQueueStore, type QueuedCommand } from '../stores/useCommandQueueStore';
import { colors, withAlpha } from '../theme';
import DialogFrame from './DialogFrame';
import EntryField from './EntryField';
import { useHover } from './useHover';

export interface CommandQueueModalProps {
  onSend: (command: string) => void;
  /** Sends the whole list, fixing its terminal at the press; without it each goes to `onSend`. */
  onSendAll?: (commands: string[]) => void;
  onClose: () => void;
}

const mono: CSSProperties = { fontFamily: 'var(--font-mono)', fontSize: 14 };

const rowButton = (visible: boolean, color: string): CSSProperties => ({
  opacity: visible ? 1 : 0,
  color,
  fontSize: 14,
  padding: '2px 6px',
  borderRadius: 4,
  flexShrink: 0,
});

const wideButton = (color: string, background: string, bold = false): CSSProperties => ({
  flex: 1,
  padding: '8px 0',
  borderRadius: 8,
  fontSize: 13,
  fontWeight: bold ? 600 : undefined,
  color,
  background,
});

const rowLayout: CSSProperties = { display: 'flex', alignItems: 'center', gap: 8, padding: '6px 8px', borderRadius: 8 };

const emptyText: CSSProperties = { fontSize: 12, color: colors.textSecondary, textAlign: 'center', padding: '16px 0' };

interface QueueRowProps {
  entry: QueuedCommand;
  index: number;
  dragging: boolean;
  onSend: (command: string) => void;
  onDragStart: (index: number) => void;
  onDragOver: (index: number) => void;
  onDragEnd: () => void;
}

function QueueRow({ entry, index, dragging, onSend, onDragStart, onDragOver, onDragEnd }: QueueRowProps) {
  const [hover, hoverProps] = useHover();
  const { editInQueue, removeFromQueue } = useCommandQueueStore.getState();
  return (
    <div
      data-testid="queue-row"
      draggable
      onDragStart={(e) => {
        e.dataTransfer.effectAllowed = 'move';
        e.dataTransfer.setData('text/plain', entry.command);
        onDragStart(index);
      }}
      onDragOver={(e) => {
        e.preventDefault();
        onDragOver(index);
      }}
      onDragEnd={onDragEnd}
      {...hoverProps}
      style={{ ...rowLayout, background: 'rgba(255,255,255,0.05)', opacity: dragging ? 0.5 : 1 }}
    >
      <span className="select-none" aria-hidden="true" style={{ color: 'rgba(255,255,255,0.2)', cursor: 'grab' }}>
        {'\u2630'}
      </span>
      <input
        aria-label="Queued command"
        value={entry.command}
        spellCheck={false}
        onChange={(e) => editInQueue(entry.id, e.target.value)}
        style={{ ...mono, flex: 1, minWidth: 0, outline: 'none', color: colors.textPrimary }}
      />
      <button
        type="button"
        title="Send now"
        aria-label="Send now"
        onClick={() => {
          onSend(entry.command);
          removeFromQueue(entry.id);
        }}
        style={rowButton(hover, colors.accent)}
      >
        {'\u25B6'}
      </button>
      <button
        type="button"
        title="Remove"
        aria-label="Remove"
        onClick={() => removeFromQueue(entry.id)}
        style={rowButton(hover, colors.danger)}
      >
        ×
      </button>
    </div>
  );
}

function HistoryRow({ command, onSend }: { command: string; onSend: (command: string) => void }) {
  const [hover, hoverProps] = useHover();
  return (
    <div
      data-testid="history-row"
      {...hoverProps}
      style={{ ...rowLayout, background: hover ? 'rgba(255,255,255,0.05)' : 'transparent' }}
    >
      <span className="truncate" style={{ ...mono, flex: 1, minWidth: 0 }}>
        {command}
      </span>
      <button
        type="button"
        title="Add to queue"
        aria-label="Add to queue"
        onClick={() => useCommandQueueStore.getState().addToQueue(command)}
        style={{ ...rowButton(hover, colors.accent), fontSize: 12, fontWeight: 600 }}
      >
        +Q
      </button>
      <button
        type="button"
        title="Run again"
        aria-label="Run again"
        onClick={() => onSend(command)}
        style={rowButton(hover, colors.accent)}
      >
        {'\u25B6'}
      </button>
    </div>
  );
}

function Tab({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={selected}
      onClick={onClick}
      style={{
        flex: 1,
        padding: '8px 0',
        fontSize: 12,
        fontWeight: 600,
        color: selected ? colors.accent : colors.textSecondary,
        borderBottom: `2px solid ${selected ? colors.accent : 'transparent'}`,
      }}
    >
      {children}
    </button>
  );
}

export default function CommandQueueModal({ onSend, onSendAll, onClose }: CommandQueueModalProps) {
  const queue = useCommandQueueStore((s) => s.queue);
  const history = useCommandQueueStore((s) => s.history);
  const [activeTab, setActiveTab] = useState<'queue' | 'history'>('queue');
  const [newCommandText, setNewCommandText] = useState('');
  // The drag's position is read by every dragover event of the same drag; a ref sees each step
  // at once, where state would still hold the value of the last render.
  const dragIndexRef = useRef<number | null>(null);
  const [dragIndex, setDragIndex] = useState<number | null>(null);

  const store = useCommandQueueStore.getState;

  const add = () => {
    const command = newCommandText.trim();
    if (command === '') return;
    store().addToQueue(command);
    setNewCommandText('');
  };

  const sendNext = () => {
    const command = store().dequeueFirst();
    if (command) onSend(command);
  };

  const setDrag = (index: number | null) => {
    dragIndexRef.current = index;
    setDragIndex(index);
  };

  const dragOver = (index: number) => {
    const from = dragIndexRef.current;
    if (from === null || from === index) return;
    store().reorder(from, index);
    setDrag(index);
  };

  return (
    <DialogFrame
      title="Command Queue"
      onClose={onClose}
      width={448}
      testId="command-queue-modal"
      footer={
        activeTab === 'queue'
          ? queue.length > 0 && (
              <div style={{ display: 'flex', gap: 8 }}>
                <button type="button" onClick={sendNext} style={wideButton(colors.textSecondary, 'rgba(255,255,255,0.1)')}>
                  Send Next
                </button>
                <button
                  type="button"
                  onClick={() => {
                    const commands = store().dequeueAll();
                    if (onSendAll) onSendAll(commands);
                    else sendAll(commands, onSend);
                  }}
                  style={wideButton(colors.background, colors.accent, true)}
                >
                  Send All
                </button>
                <button
                  type="button"
                  onClick={() => store().clearQueue()}
                  style={{ ...wideButton(colors.danger, withAlpha(colors.danger, 0.1)), flex: '0 0 72px' }}
                >
                  Clear
                </button>
              </div>
            )
          : history.length > 0 && (
              <button
                type="button"
                onClick={() => store().clearHistory()}
                style={wideButton(colors.danger, withAlpha(colors.danger, 0.1))}
              >
                Clear History
              </button>
            )
      }
    >
      <div role="tablist" style={{ display: 'flex', borderBottom: '1px solid rgba(255,255,255,0.1)' }}>
        <Tab selected={activeTab === 'queue'} onClick={() => setActiveTab('queue')}>
          {`Queue (${queue.length})`}
        </Tab>
        <Tab selected={activeTab === 'history'} onClick={() => setActiveTab('history')}>
          {`History (${history.length})`}
        </Tab>
      </div>

      <div style={{ maxHeight: '60vh', overflowY: 'auto', padding: 16, display: 'flex', flexDirection: 'column', gap: 8 }}>
        {activeTab === 'queue' ? (
          <>
            <EntryField
              label="New command"
              placeholder="Add command..."
              value={newCommandText}
              onChange={setNewCommandText}
              onSubmit={add}
              action="Add"
              inputStyle={{ ...mono, color: colors.textPrimary }}
            />

            {queue.length === 0 ? (
              <div style={emptyText}>Queue is empty. Add commands above or use voice input.</div>
            ) : (
              queue.map((entry, index) => (
                <QueueRow
                  key={entry.id}
                  entry={entry}
                  index={index}
                  dragging={dragIndex === index}
                  onSend={onSend}
                  onDragStart={setDrag}
                  onDragOver={dragOver}
                  onDragEnd={() => setDrag(null)}
                />
              ))
            )}
          </>
        ) : history.length === 0 ? (
          <div style={emptyText}>No command history yet.</div>
        ) : (
          history.map((command) => <HistoryRow key={command} command={command} onSend={onSend} />)
        )}
      </div>
    </DialogFrame>
  );
}

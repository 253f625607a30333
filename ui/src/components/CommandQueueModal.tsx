import { useRef, useState } from 'react';
import { sendAll } from '../stores/terminalPanes';
import { useCommandQueueStore, type QueuedCommand } from '../stores/useCommandQueueStore';
import DialogFrame from './DialogFrame';
import EntryField from './EntryField';

export interface CommandQueueModalProps {
  /** Runs a command; a promise that resolves to false means it did not run. */
  onSend: (command: string) => Promise<boolean> | void;
  /** Sends the whole list, fixing its terminal at the press; without it each goes to `onSend`. */
  onSendAll?: (commands: string[]) => void;
  onClose: () => void;
}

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
      className="queue-row"
      style={{ opacity: dragging ? 0.5 : 1 }}
    >
      <span className="queue-grip select-none" aria-hidden="true">
        {'\u2630'}
      </span>
      <input
        aria-label="Queued command"
        value={entry.command}
        spellCheck={false}
        onChange={(e) => editInQueue(entry.id, e.target.value)}
        className="queue-row-text queue-mono"
      />
      <button
        type="button"
        data-tooltip="Send now"
        aria-label="Send now"
        onClick={() => {
          onSend(entry.command);
          removeFromQueue(entry.id);
        }}
        className="queue-row-button"
      >
        {'\u25B6'}
      </button>
      <button
        type="button"
        data-tooltip="Remove"
        aria-label="Remove"
        onClick={() => removeFromQueue(entry.id)}
        className="queue-row-button is-danger"
      >
        ×
      </button>
    </div>
  );
}

function HistoryRow({ command, onSend }: { command: string; onSend: (command: string) => void }) {
  return (
    <div data-testid="history-row" className="history-row">
      <span className="history-row-text queue-mono truncate">
        {command}
      </span>
      <button
        type="button"
        data-tooltip="Add to queue"
        aria-label="Add to queue"
        onClick={() => useCommandQueueStore.getState().addToQueue(command)}
        className="queue-row-button is-small"
      >
        +Q
      </button>
      <button
        type="button"
        data-tooltip="Run again"
        aria-label="Run again"
        onClick={() => onSend(command)}
        className="queue-row-button"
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
      className="queue-tab"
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

  // A command the terminal did not take goes back to the front of the queue (a notice said why).
  const send = (command: string) => {
    void Promise.resolve(onSend(command)).then((ran) => {
      if (ran === false) store().returnToQueue([command]);
    });
  };

  const sendNext = () => {
    const command = store().dequeueFirst();
    if (command) send(command);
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
              <div className="queue-actions">
                <button type="button" onClick={sendNext} className="queue-action">
                  Send Next
                </button>
                <button
                  type="button"
                  onClick={() => {
                    const commands = store().dequeueAll();
                    if (onSendAll) onSendAll(commands);
                    else sendAll(commands, (command) => void onSend(command));
                  }}
                  className="queue-action is-primary"
                >
                  Send All
                </button>
                <button
                  type="button"
                  onClick={() => store().clearQueue()}
                  className="queue-action is-danger is-narrow"
                >
                  Clear
                </button>
              </div>
            )
          : history.length > 0 && (
              <button
                type="button"
                onClick={() => store().clearHistory()}
                className="queue-action is-danger"
              >
                Clear History
              </button>
            )
      }
    >
      <div role="tablist" className="queue-tabs">
        <Tab selected={activeTab === 'queue'} onClick={() => setActiveTab('queue')}>
          {`Queue (${queue.length})`}
        </Tab>
        <Tab selected={activeTab === 'history'} onClick={() => setActiveTab('history')}>
          {`History (${history.length})`}
        </Tab>
      </div>

      <div className="queue-body">
        {activeTab === 'queue' ? (
          <>
            <EntryField
              label="New command"
              placeholder="Add command..."
              value={newCommandText}
              onChange={setNewCommandText}
              onSubmit={add}
              action="Add"
              inputClassName="queue-entry-input queue-mono"
            />

            {queue.length === 0 ? (
              <div className="queue-empty">Queue is empty. Add commands above or use voice input.</div>
            ) : (
              queue.map((entry, index) => (
                <QueueRow
                  key={entry.id}
                  entry={entry}
                  index={index}
                  dragging={dragIndex === index}
                  onSend={send}
                  onDragStart={setDrag}
                  onDragOver={dragOver}
                  onDragEnd={() => setDrag(null)}
                />
              ))
            )}
          </>
        ) : history.length === 0 ? (
          <div className="queue-empty">No command history yet.</div>
        ) : (
          history.map((command) => <HistoryRow key={command} command={command} onSend={onSend} />)
        )}
      </div>
    </DialogFrame>
  );
}

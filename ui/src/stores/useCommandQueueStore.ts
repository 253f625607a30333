import { create } from 'zustand';
import { readJson, writeJson } from '../lib/storage';

export interface QueuedCommand {
  id: string;
  command: string;
}

export const QUEUE_KEY = 'quor-cmd-queue';
export const HISTORY_KEY = 'quor-cmd-history';
export const HISTORY_LIMIT = 50;

export interface CommandQueueState {
  queue: QueuedCommand[];
  history: string[];

  addToQueue(command: string): void;
  removeFromQueue(id: string): void;
  editInQueue(id: string, command: string): void;
  reorder(from: number, to: number): void;
  dequeueFirst(): string | undefined;
  dequeueAll(): string[];
  /** Puts commands taken from the queue but not sent back at its front, in their order. */
  returnToQueue(commands: readonly string[]): void;
  clearQueue(): void;
  addToHistory(command: string): void;
  clearHistory(): void;
}

const ID_PATTERN = /^q-(\d+)$/;

/**
 * Reads the stored queue and picks the first free number for new ids, above every restored one,
 * so an entry added after a reload never takes the id of an entry that came back from storage.
 * Entries of the wrong shape are dropped; a missing or repeated id gets a fresh one.
 */
function loadQueue(): { queue: QueuedCommand[]; next: number } {
  const stored = readJson(QUEUE_KEY);
  const entries = Array.isArray(stored) ? stored : [];
  const kept: { id: string | null; command: string }[] = [];
  const seen = new Set<string>();
  let highest = 0;
  for (const entry of entries) {
    if (entry === null || typeof entry !== 'object' || typeof entry.command !== 'string') continue;
    const id = typeof entry.id === 'string' && !seen.has(entry.id) ? entry.id : null;
    if (id !== null) {
      seen.add(id);
      const match = ID_PATTERN.exec(id);
      if (match) highest = Math.max(highest, Number(match[1]));
    }
    kept.push({ id, command: entry.command });
  }
  let next = highest + 1;
  const queue = kept.map((e) => ({ id: e.id ?? `q-${next++}`, command: e.command }));
  return { queue, next };
}

function loadHistory(): string[] {
  const stored = readJson(HISTORY_KEY);
  if (!Array.isArray(stored)) return [];
  return stored.filter((h): h is string => typeof h === 'string').slice(0, HISTORY_LIMIT);
}

export function createCommandQueueStore() {
  const restored = loadQueue();
  let counter = restored.next;

  return create<CommandQueueState>()((set, get) => {
    const setQueue = (queue: QueuedCommand[]) => {
      writeJson(QUEUE_KEY, queue);
      set({ queue });
    };
    const setHistory = (history: string[]) => {
      writeJson(HISTORY_KEY, history);
      set({ history });
    };

    return {
      queue: restored.queue,
      history: loadHistory(),

      addToQueue(command) {
        setQueue([...get().queue, { id: `q-${counter++}`, command }]);
      },
      removeFromQueue(id) {
        setQueue(get().queue.filter((e) => e.id !== id));
      },
      editInQueue(id, command) {
        setQueue(get().queue.map((e) => (e.id === id ? { ...e, command } : e)));
      },
      reorder(from, to) {
        const queue = [...get().queue];
        if (from < 0 || from >= queue.length) return;
        const [moved] = queue.splice(from, 1);
        queue.splice(Math.max(0, Math.min(to, queue.length)), 0, moved);
        setQueue(queue);
      },
      dequeueFirst() {
        const [first, ...rest] = get().queue;
        if (!first) return undefined;
        setQueue(rest);
        return first.command;
      },
      dequeueAll() {
        const commands = get().queue.map((e) => e.command);
        setQueue([]);
        return commands;
      },
      returnToQueue(commands) {
        if (commands.length === 0) return;
        setQueue([...commands.map((command) => ({ id: `q-${counter++}`, command })), ...get().queue]);
      },
      clearQueue() {
        setQueue([]);
      },
      addToHistory(command) {
        setHistory([command, ...get().history.filter((h) => h !== command)].slice(0, HISTORY_LIMIT));
      },
      clearHistory() {
        setHistory([]);
      },
    };
  });
}

export const useCommandQueueStore = createCommandQueueStore();

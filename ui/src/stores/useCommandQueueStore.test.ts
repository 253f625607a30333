import { beforeEach, describe, expect, it } from 'vitest';
import { createCommandQueueStore, HISTORY_KEY, QUEUE_KEY } from './useCommandQueueStore';

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null');

describe('command queue', () => {
  beforeEach(() => localStorage.clear());

  it('keeps ids unique across a reload', () => {
    const first = createCommandQueueStore();
    ['a', 'b', 'c'].forEach((c) => first.getState().addToQueue(c));
    first.getState().removeFromQueue(first.getState().queue[0].id);
    const before = first.getState().queue;

    const reloaded = createCommandQueueStore();
    expect(reloaded.getState().queue).toEqual(before);
    reloaded.getState().addToQueue('d');
    const ids = reloaded.getState().queue.map((e) => e.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids[ids.length - 1]).toMatch(/^q-\d+$/);
  });

  it('gives restored entries with missing or repeated ids fresh ones', () => {
    localStorage.setItem(
      QUEUE_KEY,
      JSON.stringify([
        { id: 'q-7', command: 'x' },
        { id: 'q-7', command: 'y' },
        { command: 'z' },
        { id: 'q-2' },
        'junk',
      ]),
    );
    const store = createCommandQueueStore();
    store.getState().addToQueue('w');
    const { queue } = store.getState();
    expect(queue.map((e) => e.command)).toEqual(['x', 'y', 'z', 'w']);
    expect(new Set(queue.map((e) => e.id)).size).toBe(4);
    expect(queue[0].id).toBe('q-7');
  });

  it.each([['{"a":1}'], ['not json'], ['"text"'], ['null']])('stored %s under either key gives empty lists', (text) => {
    localStorage.setItem(QUEUE_KEY, text);
    localStorage.setItem(HISTORY_KEY, text);
    const store = createCommandQueueStore();
    expect(store.getState().queue).toEqual([]);
    expect(store.getState().history).toEqual([]);
  });

  it('edits, reorders and dequeues, storing each change', () => {
    const store = createCommandQueueStore();
    const s = store.getState();
    ['one', 'two', 'three'].forEach((c) => s.addToQueue(c));
    s.reorder(0, 2);
    expect(store.getState().queue.map((e) => e.command)).toEqual(['two', 'three', 'one']);
    s.editInQueue(store.getState().queue[1].id, '  three edited ');
    expect(stored(QUEUE_KEY).map((e: { command: string }) => e.command)).toEqual(['two', '  three edited ', 'one']);
    expect(s.dequeueFirst()).toBe('two');
    expect(s.dequeueAll()).toEqual(['  three edited ', 'one']);
    expect(stored(QUEUE_KEY)).toEqual([]);

    localStorage.removeItem(QUEUE_KEY);
    expect(s.dequeueFirst()).toBeUndefined();
    expect(localStorage.getItem(QUEUE_KEY)).toBeNull();
  });

  it('keeps the 50 newest distinct history lines, newest first', () => {
    const store = createCommandQueueStore();
    const s = store.getState();
    for (let i = 1; i <= 50; i++) s.addToHistory(`cmd ${i}`);
    s.addToHistory('cmd 10');
    expect(store.getState().history[0]).toBe('cmd 10');
    expect(store.getState().history).toHaveLength(50);
    expect(store.getState().history.filter((h) => h === 'cmd 10')).toHaveLength(1);
    s.addToHistory('cmd 51');
    const history = store.getState().history;
    expect(history).toHaveLength(50);
    expect(history.slice(0, 3)).toEqual(['cmd 51', 'cmd 10', 'cmd 50']);
    expect(history).not.toContain('cmd 1');
    expect(stored(HISTORY_KEY)).toEqual(history);
    s.addToHistory('CMD 51');
    s.addToHistory('cmd 51 ');
    expect(store.getState().history.slice(0, 3)).toEqual(['cmd 51 ', 'CMD 51', 'cmd 51']);
    s.clearHistory();
    expect(stored(HISTORY_KEY)).toEqual([]);
  });
});

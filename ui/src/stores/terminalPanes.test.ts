import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative } from '../testing/fakeNative';
import { closeAllTerminals, focusActiveTerminal, insertText, paneHandle, registerPane, runCommand } from './terminalPanes';
import { useCommandQueueStore } from './useCommandQueueStore';
import { useSessionStore } from './useSessionStore';

const native = installFakeNative();
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('operations on the active terminal', () => {
  const focused: string[] = [];
  const unregister: (() => void)[] = [];

  /** Opens terminals the way the dialog does and registers a pane for each, as a mounted pane would. */
  function open(...titles: string[]): string[] {
    return titles.map((title) => {
      const id = useSessionStore.getState().createSession(title);
      unregister.push(registerPane(id, paneHandle(() => id, () => focused.push(id))));
      return id;
    });
  }

  beforeEach(() => {
    native.posted.length = 0;
    focused.length = 0;
    localStorage.clear();
    useSessionStore.setState({ sessions: [], activeId: null, closedSessions: [] });
    useCommandQueueStore.getState().clearHistory();
  });

  afterEach(() => {
    unregister.splice(0).forEach((off) => off());
    vi.useRealTimers();
  });

  it('runCommand types the line into the active pane, records it, and gives that pane the keyboard', async () => {
    vi.useFakeTimers();
    const [a, b] = open('one', 'two');
    useSessionStore.getState().setActive(a);
    runCommand('ls -la');
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: a, data: 'ls -la\n' } }]);
    expect(useCommandQueueStore.getState().history[0]).toBe('ls -la');
    expect(focused).toEqual([]);
    vi.advanceTimersByTime(50);
    expect(focused).toEqual([a]);
    expect(focused).not.toContain(b);
  });

  it('insertText types the text unchanged, without history or focus', async () => {
    const [a] = open('one');
    insertText('/tmp/a b.jpg');
    await flush();
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: a, data: '/tmp/a b.jpg' } }]);
    expect(useCommandQueueStore.getState().history).toEqual([]);
    expect(focused).toEqual([]);
  });

  it('without an active terminal nothing is sent or recorded', () => {
    runCommand('ls');
    insertText('x');
    expect(native.posted).toEqual([]);
    expect(useCommandQueueStore.getState().history).toEqual([]);
  });

  it('closeAllTerminals closes every pseudo-terminal and keeps the tmux sessions restorable', () => {
    const ids = open('one', 'two', 'three');
    closeAllTerminals();
    expect(native.posted).toEqual(ids.map((id) => ({ cmd: 'close_pty', args: { id } })));
    expect(useSessionStore.getState().sessions).toEqual([]);
    expect(useSessionStore.getState().closedSessions.map((r) => r.title)).toEqual(['one', 'two', 'three']);
  });

  it('focusActiveTerminal waits for the next frame, then focuses the pane active at that time', async () => {
    const [a, b] = open('one', 'two');
    focusActiveTerminal();
    useSessionStore.getState().setActive(a);
    expect(focused).toEqual([]);
    await new Promise((r) => requestAnimationFrame(r));
    expect(focused).toEqual([a]);
    expect(focused).not.toContain(b);
  });

  it('a pane that goes away leaves a newer pane of the same id registered', () => {
    const [a] = open('one');
    const newer: string[] = [];
    const offNewer = registerPane(a, paneHandle(() => a, () => newer.push(a)));
    unregister.shift()!(); // the older registration goes
    runCommand('pwd');
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: a, data: 'pwd\n' } }]);
    offNewer();
  });
});

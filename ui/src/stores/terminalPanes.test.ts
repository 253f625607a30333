import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative } from '../testing/fakeNative';
import {
  closeAllTerminals,
  focusActiveTerminal,
  insertPath,
  insertText,
  paneHandle,
  registerPane,
  runCommand,
  sendAllToActive,
} from './terminalPanes';
import { useCommandQueueStore } from './useCommandQueueStore';
import { useNoticeStore } from './useNoticeStore';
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
    useCommandQueueStore.getState().clearQueue();
    useNoticeStore.setState({ notices: [] });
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

  it('insertText types the text unchanged, without history, and then gives the terminal the keyboard', async () => {
    const [a] = open('one');
    insertText('/tmp/a b.jpg');
    await flush();
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: a, data: '/tmp/a b.jpg' } }]);
    expect(useCommandQueueStore.getState().history).toEqual([]);
    await new Promise((r) => requestAnimationFrame(r));
    expect(focused).toEqual([a]);
  });

  it('insertText says so when the terminal refuses the text', async () => {
    open('one');
    native.answer = () => ({ ok: false, error: 'Session not found' });
    insertText('x');
    await flush();
    await flush();
    expect(useNoticeStore.getState().notices.map((n) => n.text)).toEqual([
      'Could not type into the terminal: Session not found',
    ]);
    native.answer = () => ({ ok: true, value: null });
    await new Promise((r) => requestAnimationFrame(r));
  });

  it('Send All sends every step to the terminal active at the press, whichever is active later', () => {
    vi.useFakeTimers();
    const [a, b] = open('alpha', 'beta');
    useSessionStore.getState().setActive(b);
    sendAllToActive(['one', 'two', 'three', 'four']);
    vi.advanceTimersByTime(600);
    useSessionStore.getState().setActive(a);
    vi.advanceTimersByTime(2000);
    expect(native.posted).toEqual(
      ['one', 'two', 'three', 'four'].map((c) => ({ cmd: 'write_pty', args: { id: b, data: `${c}\n` } })),
    );
    // The keyboard stays with the terminal the user moved to.
    expect(focused).toEqual([b, b]);
    expect(useCommandQueueStore.getState().history.slice(0, 4)).toEqual(['four', 'three', 'two', 'one']);
  });

  it('Send All stops when its terminal closes, puts the rest back in the queue and says so', () => {
    vi.useFakeTimers();
    const [a, b] = open('alpha', 'beta');
    useSessionStore.getState().setActive(b);
    sendAllToActive(['one', 'two', 'three']);
    vi.advanceTimersByTime(100);
    unregister[1](); // beta's pane goes away
    useSessionStore.getState().setActive(a);
    vi.advanceTimersByTime(2000);
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: b, data: 'one\n' } }]);
    expect(useCommandQueueStore.getState().queue.map((e) => e.command)).toEqual(['two', 'three']);
    expect(useNoticeStore.getState().notices.map((n) => n.text)).toEqual([
      'Send All stopped: the terminal "beta" was closed. 2 commands went back to the queue.',
    ]);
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

// What insertPath types is read by a real shell: every path must arrive as exactly one word and
// run nothing, whatever its name holds.
describe('inserted paths', () => {
  let dir: string;
  beforeEach(() => {
    dir = mkdtempSync(join(tmpdir(), 'quor-paths-'));
    useNoticeStore.setState({ notices: [] });
  });
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  it.each([
    '/home/me/Quorvantis/.quorfiles/1718000000001-photo.jpg',
    '/home/me/Pictures/my shot (1).png',
    '/q/.quorfiles/1-$(touch${IFS}PWNED).jpg',
    '/q/.quorfiles/1-a;touch PWNED;.jpg',
    '/q/.quorfiles/1-x|touch PWNED.jpg',
    "/q/.quorfiles/1-it's `touch PWNED`.jpg",
    '/q/.quorfiles/1-a\u00a0b & touch PWNED.jpg',
    '/q/.quorfiles/1-*.jpg',
  ])('%j is typed as one word that runs nothing', (path) => {
    const typed: string[] = [];
    insertPath(path.replace(/PWNED/g, join(dir, 'PWNED')), (t) => typed.push(t));
    expect(typed).toHaveLength(1);
    const out = execFileSync('/bin/bash', ['--norc', '--noprofile'], { input: `printf '%s\\0' ${typed[0]}\n`, cwd: dir });
    expect(out.toString().split('\0').slice(0, -1)).toEqual([path.replace(/PWNED/g, join(dir, 'PWNED'))]);
    expect(existsSync(join(dir, 'PWNED'))).toBe(false);
    expect(useNoticeStore.getState().notices).toEqual([]);
  });

  it.each([
    ['a tab', '/q/1-a\tb.jpg'],
    ['Ctrl-U', '/q/1-a\u0015rm.jpg'],
    ['a line end', '/home/me\n/q/1-photo.jpg'],
    ['a C1 control', '/q/1-a\u009bb.jpg'],
  ])('a path with %s is not typed, and a notice says why', (_what, path) => {
    const typed: string[] = [];
    insertPath(path, (t) => typed.push(t));
    expect(typed).toEqual([]);
    expect(useNoticeStore.getState().notices.map((n) => n.text)).toEqual([
      `Not typed: the path ${JSON.stringify(path)} holds a control character.`,
    ]);
  });
});

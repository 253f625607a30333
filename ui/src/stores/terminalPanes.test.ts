import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { writePty } from '../bridge/commands';
import { PaneInput } from '../lib/paneInput';
import { installFakeNative } from '../testing/fakeNative';
import {
  closeAllTerminals,
  focusActiveTerminal,
  insertPath,
  insertText,
  registerPane,
  runCommand,
  sendAllToActive,
} from './terminalPanes';
import { useCommandQueueStore } from './useCommandQueueStore';
import { useNoticeStore } from './useNoticeStore';
import { useSessionStore } from './useSessionStore';

const native = installFakeNative();
const flush = () => new Promise((r) => setTimeout(r, 0));
/** Lets pending replies and promise callbacks run under fake timers. */
const settle = () => vi.advanceTimersByTimeAsync(0);
const notices = () => useNoticeStore.getState().notices.map((n) => n.text);
const queued = () => useCommandQueueStore.getState().queue.map((e) => e.command);

describe('operations on the active terminal', () => {
  const focused: string[] = [];
  const unregister: (() => void)[] = [];

  const inputs = new Map<string, PaneInput>();

  /**
   * Opens terminals the way the dialog does and registers a pane for each, as a mounted pane
   * would, whose shell has started (`started` false: is still starting).
   */
  function open(titles: string[], { started = true } = {}): string[] {
    return titles.map((title) => {
      const id = useSessionStore.getState().createSession(title);
      const input = new PaneInput((data) => writePty({ id, data }));
      input.opened();
      if (started) input.start(null);
      inputs.set(id, input);
      unregister.push(registerPane(id, { input, focus: () => focused.push(id) }));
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

  it('runCommand types the line into the active pane, records it once taken, and gives that pane the keyboard', async () => {
    vi.useFakeTimers();
    const [a, b] = open(['one', 'two']);
    useSessionStore.getState().setActive(a);
    const ran = runCommand('ls -la');
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: a, data: 'ls -la\n' } }]);
    await expect(ran).resolves.toBe(true);
    expect(useCommandQueueStore.getState().history[0]).toBe('ls -la');
    expect(focused).toEqual([]);
    vi.advanceTimersByTime(50);
    expect(focused).toEqual([a]);
    expect(focused).not.toContain(b);
  });

  it('insertText types the text unchanged, without history, and then gives the terminal the keyboard', async () => {
    const [a] = open(['one']);
    await expect(insertText('/tmp/a b.jpg')).resolves.toBe('typed');
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: a, data: '/tmp/a b.jpg' } }]);
    expect(useCommandQueueStore.getState().history).toEqual([]);
    await new Promise((r) => requestAnimationFrame(r));
    expect(focused).toEqual([a]);
  });

  it('Send All sends every step to the terminal active at the press, whichever is active later', async () => {
    vi.useFakeTimers();
    const [a, b] = open(['alpha', 'beta']);
    useSessionStore.getState().setActive(b);
    sendAllToActive(['one', 'two', 'three', 'four']);
    await vi.advanceTimersByTimeAsync(600);
    useSessionStore.getState().setActive(a);
    await vi.advanceTimersByTimeAsync(2000);
    expect(native.posted).toEqual(
      ['one', 'two', 'three', 'four'].map((c) => ({ cmd: 'write_pty', args: { id: b, data: `${c}\n` } })),
    );
    // The keyboard stays with the terminal the user moved to.
    expect(focused).toEqual([b, b]);
    expect(useCommandQueueStore.getState().history.slice(0, 4)).toEqual(['four', 'three', 'two', 'one']);
  });

  it('Send All stops when its terminal closes, puts the rest back in the queue and says so', async () => {
    vi.useFakeTimers();
    const [a, b] = open(['alpha', 'beta']);
    useSessionStore.getState().setActive(b);
    useCommandQueueStore.getState().addToQueue('added meanwhile');
    sendAllToActive(['one', 'two', 'three']);
    await vi.advanceTimersByTimeAsync(100);
    unregister[1](); // beta's pane goes away
    useSessionStore.getState().setActive(a);
    await vi.advanceTimersByTimeAsync(2000);
    expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: b, data: 'one\n' } }]);
    // Back where they were, before what was queued after the press.
    expect(queued()).toEqual(['two', 'three', 'added meanwhile']);
    expect(notices()).toEqual(['Send All stopped: the terminal "beta" was closed. 2 commands went back to the queue.']);
  });

  // A terminal whose shell has ended keeps its pane ("[Process exited]"), and takes nothing:
  // what was meant for it stays with the user, who is told.
  describe('an ended terminal', () => {
    it('stops Send All: nothing is written or recorded, the queue gets its commands back, and a notice names it', async () => {
      vi.useFakeTimers();
      const [, b] = open(['alpha', 'beta']);
      inputs.get(b)!.end();
      sendAllToActive(['echo lost-1', 'echo lost-2']);
      await vi.advanceTimersByTimeAsync(2000);
      expect(native.posted).toEqual([]);
      expect(queued()).toEqual(['echo lost-1', 'echo lost-2']);
      expect(useCommandQueueStore.getState().history).toEqual([]);
      expect(notices()).toEqual(['Send All stopped: the terminal "beta" has ended. 2 commands went back to the queue.']);
    });

    it('stops Send All where it ends: what ran stays run, the rest goes back', async () => {
      vi.useFakeTimers();
      const [, b] = open(['alpha', 'beta']);
      sendAllToActive(['one', 'two', 'three']);
      await vi.advanceTimersByTimeAsync(100);
      inputs.get(b)!.end();
      await vi.advanceTimersByTimeAsync(2000);
      expect(native.posted).toEqual([{ cmd: 'write_pty', args: { id: b, data: 'one\n' } }]);
      expect(useCommandQueueStore.getState().history).toEqual(['one']);
      expect(queued()).toEqual(['two', 'three']);
      expect(notices()).toEqual(['Send All stopped: the terminal "beta" has ended. 2 commands went back to the queue.']);
    });

    it('refuses a command or an insert with a notice, recording nothing', async () => {
      const [a] = open(['one']);
      inputs.get(a)!.end();
      await expect(runCommand('ls')).resolves.toBe(false);
      await expect(insertText("'/tmp/photo.jpg'")).resolves.toBe('refused');
      await expect(insertPath('/tmp/photo.jpg')).resolves.toBe('refused');
      expect(native.posted).toEqual([]);
      expect(useCommandQueueStore.getState().history).toEqual([]);
      expect(notices()).toEqual([
        'Not run: the terminal "one" has ended.',
        'Not typed: the terminal "one" has ended.',
        'Not typed: the terminal "one" has ended.',
      ]);
      await new Promise((r) => requestAnimationFrame(r));
    });
  });

  // The native side refuses a write to a terminal it no longer holds, or whose process has ended;
  // the page treats that refusal as it treats an ended pane.
  describe('a refused write', () => {
    afterEach(() => {
      native.answer = () => ({ ok: true, value: null });
    });

    it('stops Send All and gives the queue back the refused command and the rest', async () => {
      vi.useFakeTimers();
      const [a] = open(['one']);
      native.answer = (_cmd, args) =>
        (args as { data: string }).data === 'two\n' ? { ok: false, error: 'The terminal has ended' } : { ok: true, value: null };
      sendAllToActive(['one', 'two', 'three']);
      await vi.advanceTimersByTimeAsync(2000);
      expect(native.posted.map((p) => p.args)).toEqual([
        { id: a, data: 'one\n' },
        { id: a, data: 'two\n' },
      ]);
      expect(useCommandQueueStore.getState().history).toEqual(['one']);
      expect(queued()).toEqual(['two', 'three']);
      expect(notices()).toEqual([
        'Send All stopped: the terminal "one" could not be written to (The terminal has ended). 2 commands went back to the queue.',
      ]);
    });

    it('refuses an insert with the reason', async () => {
      open(['one']);
      native.answer = () => ({ ok: false, error: 'Session not found' });
      await expect(insertText('x')).resolves.toBe('refused');
      expect(notices()).toEqual(['Not typed: the terminal "one" could not be written to (Session not found).']);
      await new Promise((r) => requestAnimationFrame(r));
    });
  });

  // Until the start line has gone, the pane holds what it is given; so does everything the page
  // sends, which then follows in order.
  it('Send All, a command and an insert while the terminal starts are held and sent in order after the start line', async () => {
    vi.useFakeTimers();
    const [a] = open(['one'], { started: false });
    sendAllToActive(['echo 1', 'echo 2']);
    const ran = runCommand('echo 3');
    const inserted = insertText("'/tmp/p.jpg'");
    await vi.advanceTimersByTimeAsync(1200);
    expect(native.posted).toEqual([]);
    expect(useCommandQueueStore.getState().history).toEqual([]);

    inputs.get(a)!.output('\x1b[?2004h$ ');
    inputs.get(a)!.start(' if tmux; fi\n');
    await settle();
    await expect(ran).resolves.toBe(true);
    await expect(inserted).resolves.toBe('typed');
    expect(native.posted.map((p) => (p.args as { data: string }).data)).toEqual([
      ' if tmux; fi\n',
      'echo 1\n',
      'echo 3\n',
      "'/tmp/p.jpg'",
      'echo 2\n',
    ]);
    expect(useCommandQueueStore.getState().history).toEqual(['echo 2', 'echo 3', 'echo 1']);
    expect(queued()).toEqual([]);
    expect(notices()).toEqual([]);
  });

  // While the terminal starts, Send All's commands wait in it together; each then runs or not on
  // its own, and only what did not run goes back.
  it('Send All gives back only the commands the starting terminal did not take', async () => {
    vi.useFakeTimers();
    const [a] = open(['one'], { started: false });
    native.answer = (_cmd, args) =>
      (args as { data: string }).data === 'two\n' ? { ok: false, error: 'Resource busy' } : { ok: true, value: null };
    try {
      sendAllToActive(['one', 'two', 'three']);
      await vi.advanceTimersByTimeAsync(1200);
      inputs.get(a)!.output('\x1b[?2004h$ ');
      inputs.get(a)!.start(null);
      await vi.advanceTimersByTimeAsync(2000);
    } finally {
      native.answer = () => ({ ok: true, value: null });
    }
    expect(native.posted.map((p) => (p.args as { data: string }).data)).toEqual(['one\n', 'two\n', 'three\n']);
    expect(useCommandQueueStore.getState().history).toEqual(['three', 'one']);
    expect(queued()).toEqual(['two']);
    expect(notices()).toEqual([
      'Send All stopped: the terminal "one" could not be written to (Resource busy). 1 command went back to the queue.',
    ]);
  });

  it('Send All, a command and an insert held while the terminal starts are dropped by Ctrl+C, and say so', async () => {
    vi.useFakeTimers();
    const [a] = open(['one'], { started: false });
    sendAllToActive(['echo 1', 'echo 2', 'echo 3']);
    const ran = runCommand('echo 4');
    const inserted = insertText("'/tmp/p.jpg'");
    await vi.advanceTimersByTimeAsync(600);
    void inputs.get(a)!.type('\x03');
    await vi.advanceTimersByTimeAsync(2000);
    await expect(ran).resolves.toBe(false);
    await expect(inserted).resolves.toBe('refused');
    expect(native.posted.map((p) => (p.args as { data: string }).data)).toEqual(['\x03']);
    expect(useCommandQueueStore.getState().history).toEqual([]);
    expect(queued()).toEqual(['echo 1', 'echo 2', 'echo 3']);
    expect(notices()).toEqual([
      'Not typed: the terminal "one" was interrupted before its shell read it.',
      'Not run: the terminal "one" was interrupted before its shell read it.',
      'Send All stopped: the terminal "one" was interrupted before its shell read it. 3 commands went back to the queue.',
    ]);
  });

  it('without an active terminal nothing is sent or recorded', async () => {
    await expect(runCommand('ls')).resolves.toBe(false);
    await expect(insertText('x')).resolves.toBe('skipped');
    expect(native.posted).toEqual([]);
    expect(useCommandQueueStore.getState().history).toEqual([]);
    expect(notices()).toEqual([]);
  });

  it('closeAllTerminals closes every pseudo-terminal and keeps the tmux sessions restorable', () => {
    const ids = open(['one', 'two', 'three']);
    closeAllTerminals();
    expect(native.posted).toEqual(ids.map((id) => ({ cmd: 'close_pty', args: { id } })));
    expect(useSessionStore.getState().sessions).toEqual([]);
    expect(useSessionStore.getState().closedSessions.map((r) => r.title)).toEqual(['one', 'two', 'three']);
  });

  it('focusActiveTerminal waits for the next frame, then focuses the pane active at that time', async () => {
    const [a, b] = open(['one', 'two']);
    focusActiveTerminal();
    useSessionStore.getState().setActive(a);
    expect(focused).toEqual([]);
    await new Promise((r) => requestAnimationFrame(r));
    expect(focused).toEqual([a]);
    expect(focused).not.toContain(b);
  });

  it('a pane that goes away leaves a newer pane of the same id registered', async () => {
    const [a] = open(['one']);
    const newer: string[] = [];
    const input = new PaneInput((data) => writePty({ id: a, data }));
    input.start(null);
    const offNewer = registerPane(a, { input, focus: () => newer.push(a) });
    unregister.shift()!(); // the older registration goes
    runCommand('pwd');
    await flush();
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
    insertPath(path.replace(/PWNED/g, join(dir, 'PWNED')), (t) => void typed.push(t));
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
    insertPath(path, (t) => void typed.push(t));
    expect(typed).toEqual([]);
    expect(useNoticeStore.getState().notices.map((n) => n.text)).toEqual([
      `Not typed: the path ${JSON.stringify(path)} holds a control character.`,
    ]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Terminal } from '@xterm/xterm';

const { invoke, listeners } = vi.hoisted(() => ({
  invoke: vi.fn(),
  listeners: new Map<string, (e: { payload: unknown }) => void>(),
}));
vi.mock('../bridge', () => ({
  invoke,
  openUrl: vi.fn(),
  listen: (event: string, handler: (e: { payload: unknown }) => void) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  },
}));

import { attachPtyOutput, PaneRenderers } from './terminalSession';
import { writePty } from '../bridge/commands';
import { PaneInput, START_LIMIT_MS, TERMINAL_ENDED } from '../lib/paneInput';
import { buildTmuxStartLine } from '../lib/tmuxStartLine';
import { MIN_WINDOW } from '../lib/flowWindow';

/** An emulator that processes a write only when the test says so, as a busy one would. */
function slowEmulator() {
  const queued: { data: string; done?: () => void }[] = [];
  const term = { write: (data: string, done?: () => void) => queued.push({ data, done }) };
  return {
    term: term as unknown as Terminal,
    written: () => queued.map((q) => q.data),
    process: (n = queued.length) => queued.splice(0, n).forEach((q) => q.done?.()),
  };
}

const emit = (event: string, payload: unknown) => listeners.get(event)?.({ payload });
const acks = () => invoke.mock.calls.filter(([cmd]) => cmd === 'ack_pty').map(([, args]) => args);
const processed = () => acks().map(({ id, processed }) => ({ id, processed }));
const settle = () => new Promise((r) => setTimeout(r, 0));
const typed = () => invoke.mock.calls.filter(([cmd]) => cmd === 'write_pty').map(([, args]) => args.data);
const inputOf = (id: string) => {
  const input = new PaneInput((data) => writePty({ id, data }));
  input.opened();
  return input;
};

describe('pane output and its acknowledgements', () => {
  beforeEach(() => {
    invoke.mockReset();
    invoke.mockImplementation(async (cmd: string) => (cmd === 'get_tmux_path' ? '/usr/bin/tmux' : null));
    listeners.clear();
  });

  it('acknowledges each chunk once the emulator has processed it, in string units, and nothing after detaching', async () => {
    const emulator = slowEmulator();
    const sessionIdRef = { current: 'session-1' };
    const input = inputOf('session-1');
    const detach = attachPtyOutput(emulator.term, 'session-1', sessionIdRef, { current: 'quor-a' }, input, () => {});
    const chunks = ['a'.repeat(40_000), 'wide 😀 and é\r\n', 'x'.repeat(70_000), ''];
    chunks.forEach((c) => emit('pty-data-session-1', c));
    emit('pty-data-session-1', 42); // not text: never reaches the emulator
    expect(emulator.written()).toEqual(chunks);
    await settle();
    expect(acks()).toEqual([]); // nothing is acknowledged before it is processed

    emulator.process(2);
    // Each names the window the pane wants; its size follows the pane's pace.
    for (const { window } of acks()) expect(window).toBeGreaterThanOrEqual(MIN_WINDOW);
    expect(processed()).toEqual([
      { id: 'session-1', processed: 40_000 },
      { id: 'session-1', processed: 'wide 😀 and é\r\n'.length }, // the emoji counts two
    ]);
    emulator.process(1);
    expect(acks()).toHaveLength(3);
    // An empty chunk asks for nothing; a pane gone before its writes finish acknowledges nothing.
    detach();
    emit('pty-data-session-1', 'late');
    emulator.process();
    expect(acks()).toHaveLength(3);
    expect(emulator.written()).toEqual([]);
  });

  it('types the tmux start line once, after the first output, and shows the end as a grey line', async () => {
    const emulator = slowEmulator();
    const firstOutput = vi.fn();
    const input = inputOf('session-2');
    attachPtyOutput(emulator.term, 'session-2', { current: 'session-2' }, { current: 'quor-b' }, input, firstOutput);
    emit('pty-data-session-2', '$ ');
    emit('pty-data-session-2', '$ ');
    await settle();
    expect(firstOutput).toHaveBeenCalledTimes(1);
    const writes = invoke.mock.calls.filter(([cmd]) => cmd === 'write_pty').map(([, args]) => args);
    expect(writes).toEqual([{ id: 'session-2', data: buildTmuxStartLine('/usr/bin/tmux', 'quor-b') }]);
    emit('pty-exit-session-2', null);
    expect(emulator.written().at(-1)).toBe('\r\n\x1b[90m[Process exited]\x1b[0m\r\n');
    expect(input.hasEnded).toBe(true);
  });
});

// The first output is what starts tmux, so nothing may reach the shell before the start line: a
// key's echo would pass for that output, and the key would become the front of the line.
describe('input while the shell starts', () => {
  beforeEach(() => {
    invoke.mockReset();
    listeners.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('holds keys, a paste and queued commands until the start line, then sends them after it in order', async () => {
    let answerPath: (path: string) => void = () => {};
    invoke.mockImplementation((cmd: string) =>
      cmd === 'get_tmux_path' ? new Promise((resolve) => (answerPath = resolve)) : Promise.resolve(null),
    );
    const input = inputOf('session-3');
    attachPtyOutput(slowEmulator().term, 'session-3', { current: 'session-3' }, { current: 'quor-c' }, input, () => {});
    const sent = ['g', 'i', 't', ' status\r', 'pasted\n', 'echo queued\n'].map((d) => input.type(d));
    await settle();
    expect(typed()).toEqual([]);

    // A slow login profile: the prompt comes, but the tmux path is still on its way.
    emit('pty-data-session-3', '$ ');
    sent.push(input.type('x'));
    await settle();
    expect(typed()).toEqual([]);

    answerPath('/usr/bin/tmux');
    await Promise.all(sent);
    expect(typed()).toEqual([buildTmuxStartLine('/usr/bin/tmux', 'quor-c'), 'g', 'i', 't', ' status\r', 'pasted\n', 'echo queued\n', 'x']);
  });

  it.each([
    ['get_tmux_path rejects', () => Promise.reject('no tmux'), 'quor-d'],
    ['the session name holds a control character', () => Promise.resolve('/usr/bin/tmux'), 'quor-\x1b'],
  ])('sends what it held at once when no start line will come: %s', async (_what, tmuxPath, tmuxName) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    invoke.mockImplementation((cmd: string) => (cmd === 'get_tmux_path' ? tmuxPath() : Promise.resolve(null)));
    const input = inputOf('session-4');
    attachPtyOutput(slowEmulator().term, 'session-4', { current: 'session-4' }, { current: tmuxName }, input, () => {});
    const sent = [input.type('l'), input.type('s')];
    emit('pty-data-session-4', '$ ');
    await Promise.all(sent);
    expect(typed()).toEqual(['l', 's']);
  });

  // The tmux lookup runs the user's login shell too; one that hangs must not take the keyboard
  // away from a terminal whose shell is ready. The limit runs from the pane's creation.
  it('lets input through without a start line when the tmux path is late', async () => {
    vi.useFakeTimers();
    let answerPath: (path: string) => void = () => {};
    invoke.mockImplementation((cmd: string) =>
      cmd === 'get_tmux_path' ? new Promise((resolve) => (answerPath = resolve)) : Promise.resolve(null),
    );
    const input = inputOf('session-6');
    attachPtyOutput(slowEmulator().term, 'session-6', { current: 'session-6' }, { current: 'quor-f' }, input, () => {});
    await vi.advanceTimersByTimeAsync(2000);
    emit('pty-data-session-6', '$ ');
    const sent = input.type('yes\r');
    await vi.advanceTimersByTimeAsync(START_LIMIT_MS - 2001);
    expect(typed()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await sent;
    expect(typed()).toEqual(['yes\r']);
    answerPath('/usr/bin/tmux');
    await vi.advanceTimersByTimeAsync(0);
    expect(typed()).toEqual(['yes\r']);
  });

  it('still types a late start line first when nothing was typed meanwhile', async () => {
    vi.useFakeTimers();
    let answerPath: (path: string) => void = () => {};
    invoke.mockImplementation((cmd: string) =>
      cmd === 'get_tmux_path' ? new Promise((resolve) => (answerPath = resolve)) : Promise.resolve(null),
    );
    const input = inputOf('session-7');
    attachPtyOutput(slowEmulator().term, 'session-7', { current: 'session-7' }, { current: 'quor-g' }, input, () => {});
    emit('pty-data-session-7', '$ ');
    await vi.advanceTimersByTimeAsync(3 * START_LIMIT_MS);
    answerPath('/usr/bin/tmux');
    await vi.advanceTimersByTimeAsync(0);
    await input.type('ls');
    expect(typed()).toEqual([buildTmuxStartLine('/usr/bin/tmux', 'quor-g'), 'ls']);
  });

  // The emulator may draw tmux's first screen long after it came; the input follows the output.
  it('holds a Ctrl+C typed after the start line, and what follows it, until tmux\'s output switches to its screen, drawn or not', async () => {
    invoke.mockImplementation(async (cmd: string) => (cmd === 'get_tmux_path' ? '/usr/bin/tmux' : null));
    const emulator = slowEmulator();
    const input = inputOf('session-8');
    attachPtyOutput(emulator.term, 'session-8', { current: 'session-8' }, { current: 'quor-h' }, input, () => {});
    emit('pty-data-session-8', '\x1b[?2004h$ ');
    await settle();
    const sent = [input.type('\x03'), input.type('ls\r')];
    await settle();
    expect(typed()).toEqual([buildTmuxStartLine('/usr/bin/tmux', 'quor-h')]);
    emit('pty-data-session-8', '\x1b[?1049h\x1b[H\x1b[2J');
    await Promise.all(sent);
    expect(typed()).toEqual([buildTmuxStartLine('/usr/bin/tmux', 'quor-h'), 'ls\r']);
  });

  it('refuses what it held when the shell ends before its first output, and types no start line', async () => {
    invoke.mockImplementation(async (cmd: string) => (cmd === 'get_tmux_path' ? '/usr/bin/tmux' : null));
    const input = inputOf('session-5');
    attachPtyOutput(slowEmulator().term, 'session-5', { current: 'session-5' }, { current: 'quor-e' }, input, () => {});
    const sent = input.type('echo lost\n');
    emit('pty-exit-session-5', null);
    await expect(sent).rejects.toBe(TERMINAL_ENDED);
    emit('pty-data-session-5', 'late');
    await settle();
    expect(typed()).toEqual([]);
  });
});

describe('renderer', () => {
  /** A stand-in for the WebGL addon whose context can be lost, or never made. */
  function fakeAddon(activate: () => void = () => {}) {
    const addon = {
      lose: () => {},
      activate,
      dispose: vi.fn(),
      onContextLoss: (listener: () => void) => {
        addon.lose = listener;
        return { dispose: () => {} };
      },
    };
    return addon;
  }
  const emulator = () => {
    const loaded: unknown[] = [];
    const term = {
      options: { cursorBlink: true },
      loadAddon: (a: { activate(t: unknown): void }) => (a.activate(term), loaded.push(a)),
    };
    return { term: term as unknown as Terminal, loaded };
  };
  /** Panes' renderers on a GL where WebGL pays, each pane's addon made by `make`. */
  const renderers = (cap: number, make: () => ReturnType<typeof fakeAddon> = () => fakeAddon()) =>
    new PaneRenderers(cap, () => Promise.resolve(true), make);

  it('draws with WebGL when a context can be made, and lets it go when the context is lost or the pane goes', async () => {
    const { term, loaded } = emulator();
    const addon = fakeAddon();
    const panes = renderers(4, () => addon);
    const detach = panes.attach(term);
    await settle();
    expect(loaded).toEqual([addon]);
    addon.lose(); // the emulator goes back to its DOM renderer
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    expect(panes.webglPanes).toBe(0);
    detach();
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    expect(panes.webglPanes).toBe(0);

    // Disposed with blinking off (which stops the renderer's blink timer), then blinking as before.
    const other = fakeAddon();
    other.dispose.mockImplementation(() => expect(term.options.cursorBlink).toBe(false));
    const detachOther = renderers(4, () => other).attach(term);
    await settle();
    detachOther();
    expect(other.dispose).toHaveBeenCalledTimes(1);
    expect(term.options.cursorBlink).toBe(true);
  });

  it('gives its WebGL context back at once when the pane lets go, and only its own', async () => {
    const element = document.createElement('div');
    const screen = element.appendChild(document.createElement('div'));
    screen.className = 'xterm-screen';
    const canvas = (webgl: boolean) => {
      const c = document.createElement('canvas');
      const loseContext = vi.fn();
      c.getContext = ((kind: string) =>
        kind === 'webgl2' && webgl ? { getExtension: () => ({ loseContext }) } : null) as typeof c.getContext;
      return { c, loseContext };
    };
    const other = canvas(true); // another renderer's, there before this one
    screen.append(other.c);
    const gl = canvas(true);
    const layer = canvas(false);
    const addon = fakeAddon(() => screen.append(gl.c, layer.c));
    const term = { element, options: {}, loadAddon: (a: { activate(t: unknown): void }) => a.activate(term) };

    const detach = renderers(4, () => addon).attach(term as unknown as Terminal);
    await settle();
    detach();
    detach();
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    expect(gl.loseContext).toHaveBeenCalledTimes(1);
    expect(other.loseContext).not.toHaveBeenCalled();
  });

  it('keeps the DOM renderer when no context can be made, and holds no place for it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { term, loaded } = emulator();
    const addon = fakeAddon(() => {
      throw new Error('Could not create a WebGL2 context');
    });
    const panes = renderers(1, () => addon);
    const detach = panes.attach(term);
    await settle();
    expect(loaded).toEqual([]);
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalled();
    expect(panes.webglPanes).toBe(0);
    detach(); // nothing left to dispose
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });

  it('gives WebGL to no more panes at once than the cap; a place comes free when a pane goes or loses its context', async () => {
    const addons: ReturnType<typeof fakeAddon>[] = [];
    const panes = renderers(2, () => {
      const addon = fakeAddon();
      addons.push(addon);
      return addon;
    });
    const open = async () => {
      const { term, loaded } = emulator();
      const detach = panes.attach(term);
      await settle();
      return { detach, webgl: () => loaded.length === 1 };
    };
    const [a, b, c] = [await open(), await open(), await open()];
    expect([a.webgl(), b.webgl(), c.webgl()]).toEqual([true, true, false]);
    expect(addons).toHaveLength(2);

    // A pane past the cap keeps the DOM renderer for its life, even once a place is free.
    a.detach();
    a.detach();
    expect(panes.webglPanes).toBe(1);
    expect((await open()).webgl()).toBe(true);
    expect((await open()).webgl()).toBe(false);

    addons[1].lose();
    expect(panes.webglPanes).toBe(1);
    b.detach(); // already back to the DOM renderer: frees nothing twice
    expect(panes.webglPanes).toBe(1);
    expect((await open()).webgl()).toBe(true);
    expect(panes.webglPanes).toBe(2);
    c.detach();
    expect(panes.webglPanes).toBe(2);
  });

  it('panes opened before the page knows whether WebGL pays wait for the one answer; a pane gone by then takes nothing', async () => {
    let answer: (pays: boolean) => void = () => {};
    const pays = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
    const make = vi.fn(() => fakeAddon());
    const panes = new PaneRenderers(8, pays, make);
    const first = emulator();
    const gone = emulator();
    panes.attach(first.term);
    panes.attach(gone.term)();
    expect(pays).toHaveBeenCalledTimes(1);
    answer(true);
    await settle();
    expect(first.loaded).toHaveLength(1);
    expect(gone.loaded).toEqual([]);
    expect(panes.webglPanes).toBe(1);
  });

  it.each([
    ['a software GL', () => Promise.resolve(false)],
    ['a failed question', () => Promise.reject(new Error('no GL'))],
  ])('on %s every pane keeps the DOM renderer, and the page asks once', async (_, answer) => {
    const pays = vi.fn(answer);
    const make = vi.fn(() => fakeAddon());
    const panes = new PaneRenderers(8, pays, make);
    for (let i = 0; i < 3; i++) {
      const { term, loaded } = emulator();
      const detach = panes.attach(term);
      await settle();
      expect(loaded).toEqual([]);
      detach();
    }
    expect(pays).toHaveBeenCalledTimes(1);
    expect(make).not.toHaveBeenCalled();
  });
});

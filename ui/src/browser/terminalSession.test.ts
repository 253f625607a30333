import { beforeEach, describe, expect, it, vi } from 'vitest';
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

import { attachPtyOutput, attachRenderer } from './terminalSession';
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

describe('pane output and its acknowledgements', () => {
  beforeEach(() => {
    invoke.mockReset();
    invoke.mockImplementation(async (cmd: string) => (cmd === 'get_tmux_path' ? '/usr/bin/tmux' : null));
    listeners.clear();
  });

  it('acknowledges each chunk once the emulator has processed it, in string units, and nothing after detaching', async () => {
    const emulator = slowEmulator();
    const sessionIdRef = { current: 'session-1' };
    const detach = attachPtyOutput(emulator.term, 'session-1', sessionIdRef, { current: 'quor-a' }, () => {});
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
    attachPtyOutput(emulator.term, 'session-2', { current: 'session-2' }, { current: 'quor-b' }, firstOutput);
    emit('pty-data-session-2', '$ ');
    emit('pty-data-session-2', '$ ');
    await settle();
    expect(firstOutput).toHaveBeenCalledTimes(1);
    const typed = invoke.mock.calls.filter(([cmd]) => cmd === 'write_pty').map(([, args]) => args);
    expect(typed).toHaveLength(1);
    expect(typed[0].id).toBe('session-2');
    expect(typed[0].data).toBe(buildTmuxStartLine('/usr/bin/tmux', 'quor-b'));
    emit('pty-exit-session-2', null);
    expect(emulator.written().at(-1)).toBe('\r\n\x1b[90m[Process exited]\x1b[0m\r\n');
  });
});

describe('renderer', () => {
  /** A stand-in for the WebGL addon whose context can be lost, or never made. */
  function fakeAddon(activate: () => void) {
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
    const term = { loadAddon: (a: { activate(t: unknown): void }) => (a.activate(term), loaded.push(a)) };
    return { term: term as unknown as Terminal, loaded };
  };

  it('draws with WebGL when a context can be made, and lets it go when the context is lost or the pane goes', () => {
    const { term, loaded } = emulator();
    const addon = fakeAddon(() => {});
    const detach = attachRenderer(term, () => addon);
    expect(loaded).toEqual([addon]);
    addon.lose(); // the emulator goes back to its DOM renderer
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    detach();
    expect(addon.dispose).toHaveBeenCalledTimes(1);

    const other = fakeAddon(() => {});
    attachRenderer(term, () => other)();
    expect(other.dispose).toHaveBeenCalledTimes(1);
  });

  it('gives its WebGL context back at once when the pane lets go, and only its own', () => {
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
    const term = { element, loadAddon: (a: { activate(t: unknown): void }) => a.activate(term) };

    const detach = attachRenderer(term as unknown as Terminal, () => addon);
    detach();
    detach();
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    expect(gl.loseContext).toHaveBeenCalledTimes(1);
    expect(other.loseContext).not.toHaveBeenCalled();
  });

  it('keeps the DOM renderer when no context can be made', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { term, loaded } = emulator();
    const addon = fakeAddon(() => {
      throw new Error('Could not create a WebGL2 context');
    });
    const detach = attachRenderer(term, () => addon);
    expect(loaded).toEqual([]);
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalled();
    detach(); // nothing left to dispose
    expect(addon.dispose).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});

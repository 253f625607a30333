import { afterEach, describe, expect, it, vi } from 'vitest';
import { HAND_OVER_MS, INTERRUPTED, PaneInput, START_LIMIT_MS, TERMINAL_ENDED } from './paneInput';

const LINE = ' if tmux ...; fi\n';
/** bash 5.2 as it starts to read a line: bracketed paste on, then the prompt. */
const PROMPT = '\x1b[?2004h$ ';
/** tmux taking the terminal: its first output switches to the alternate screen. */
const TMUX = '\x1b[?1049h\x1b[22;0;0t\x1b[?1h\x1b=\x1b[H\x1b[2J';

/** A terminal that records every write, in the order made, and refuses those `refuse` names. */
function terminal(refuse: (data: string) => string | null = () => null) {
  const written: string[] = [];
  const leftOut = vi.fn();
  const refused = vi.fn();
  const input = new PaneInput(
    (data) => {
      written.push(data);
      const reason = refuse(data);
      return reason === null ? Promise.resolve(null) : Promise.reject(reason);
    },
    leftOut,
    refused,
  );
  return { input, written, leftOut, refused };
}

/** A terminal whose shell has been started: its pseudo-terminal exists. */
function opened() {
  const t = terminal();
  t.input.opened();
  return t;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

/** How each of `typed` settled: "ok" or its rejection. */
function outcomes(typed: Promise<void>[]) {
  return Promise.all(typed.map((p) => p.then(() => 'ok', (e: unknown) => e)));
}

afterEach(() => {
  vi.useRealTimers();
});

describe('input held while the shell starts', () => {
  it('writes nothing before the start line, then the line, then everything held in order, then later input at once', async () => {
    const { input, written } = opened();
    const held = ['e', 'c', 'h', 'o', ' early\r', 'pasted text\n', 'queued command\n'].map((d) => input.type(d));
    input.start(LINE); // the tmux path came back before the shell said anything
    await settle();
    expect(written).toEqual([]);

    input.output(PROMPT);
    input.start(' a second start line\n'); // only the first counts
    input.output(PROMPT); // and the line is typed once
    expect(await outcomes(held)).toEqual(Array(7).fill('ok'));
    const later = input.type('x');
    expect(written).toEqual([LINE, 'e', 'c', 'h', 'o', ' early\r', 'pasted text\n', 'queued command\n', 'x']);
    await expect(later).resolves.toBeUndefined();
  });

  it('with no start line to come, sends what it held at once, in order', async () => {
    const { input, written } = terminal();
    const held = [input.type('l'), input.type('s')];
    input.start(null);
    expect(written).toEqual(['l', 's']);
    expect(await outcomes(held)).toEqual(['ok', 'ok']);
  });

  it('passes on the refusal of a write to the one who typed it', async () => {
    const { input } = terminal((d) => (d === 'b' ? 'Session not found' : null));
    const typed = [input.type('a'), input.type('b'), input.type('c')];
    input.start(null);
    expect(await outcomes(typed)).toEqual(['ok', 'Session not found', 'ok']);
  });
});

// A login profile that hangs (a network home, a prompt-less read) is interrupted as in any
// terminal: the signal key reaches the shell at once and drops what was typed ahead, as the line
// discipline does.
describe('a signal key while the shell starts', () => {
  it.each([
    ['Ctrl+C', '\x03', '^C'],
    ['Ctrl+\\', '\x1c', '^\\'],
    ['Ctrl+Z', '\x1a', '^Z'],
  ])('%s goes at once and drops what was held; the start line waits past its echo for the shell to read, then what came after', async (_name, key, echo) => {
    const { input, written } = opened();
    const ahead = [input.type('echo lost\r'), input.type('pasted\n')];
    const signal = input.type(key);
    expect(written).toEqual([key]);
    expect(await outcomes([...ahead, signal])).toEqual([INTERRUPTED, INTERRUPTED, 'ok']);

    const after = input.type('touch ~/ok\r');
    input.start(LINE);
    input.output(echo); // the line discipline's echo: the shell may still be busy
    input.output('\r\n');
    await settle();
    expect(written).toEqual([key]);
    input.output(PROMPT);
    await after;
    expect(written).toEqual([key, LINE, 'touch ~/ok\r']);
  });

  it.each([
    ['before the key was sent', true],
    ['that comes in after the key, ahead of its echo', false],
  ])('does not count output from before the interrupt: %s', async (_when, first) => {
    const { input, written } = opened();
    const mounting = () => input.output('Mounting your home...\r\n'); // and then the profile hangs
    if (first) mounting();
    input.type('\x03');
    if (!first) mounting();
    input.start(LINE); // the tmux path comes back
    const after = input.type('ls\r');
    input.output('^C');
    await settle();
    expect(written).toEqual(['\x03']);
    input.output('\r\n' + PROMPT);
    await after;
    expect(written).toEqual(['\x03', LINE, 'ls\r']);
  });

  // A profile that prints and then hangs: its output is all there is to go by, so the start line
  // goes out and waits, unread, in the line discipline, which the interrupt empties.
  it('at a start line the shell has not begun to read, goes at once and types the line again once the shell reads', async () => {
    const { input, written } = opened();
    input.start(LINE);
    input.output('Mounting your home...\r\n');
    await input.type('e');
    expect(written).toEqual([LINE, 'e']);

    const signal = input.type('\x03');
    expect(written).toEqual([LINE, 'e', '\x03']);
    const after = input.type('touch ~/ok\r');
    input.output('^C');
    input.output('\r\n' + PROMPT);
    expect(await outcomes([signal, after])).toEqual(['ok', 'ok']);
    expect(written).toEqual([LINE, 'e', '\x03', LINE, 'touch ~/ok\r']);
  });

  // bash, zsh and fish ignore them at a prompt, and with the terminal's echo off print nothing.
  it.each([
    ['Ctrl+\\', '\x1c'],
    ['Ctrl+Z', '\x1a'],
  ])('%s while the shell reads a line leaves it ready: the start line goes as soon as it is known', async (_name, key) => {
    const { input, written } = opened();
    input.output(PROMPT);
    await input.type(key);
    const after = input.type('touch ~/ok\r');
    input.start(LINE);
    await after;
    expect(written).toEqual([key, LINE, 'touch ~/ok\r']);
  });

  it('Ctrl+C while the shell reads a line waits for the next line it reads', async () => {
    const { input, written } = opened();
    input.output(PROMPT);
    await input.type('\x03');
    input.start(LINE);
    input.output('^C\x1b[?2004l\r'); // readline's own echo, as it gives up the line
    await settle();
    expect(written).toEqual(['\x03']);
    input.output('\x1b[?2004h\x1b[?2004l\r\r\n' + PROMPT);
    expect(written).toEqual(['\x03', LINE]);
  });

  // A shell without bracketed paste (an old bash, dash): output is all it says.
  it('from a shell that never turned bracketed paste on, takes output other than the echo for readiness', async () => {
    const { input, written } = opened();
    input.start(LINE);
    await input.type('\x1a');
    input.output('^Z');
    await settle();
    expect(written).toEqual(['\x1a']);
    input.output('$ ');
    expect(written).toEqual(['\x1a', LINE]);
  });

  // Right after Create the terminal may not exist yet: the key is for the shell about to start.
  it.each([
    ['its creation answers', (input: PaneInput) => input.opened()],
    ['its first output comes', (input: PaneInput) => input.output('Mounting your home...\r\n')],
  ])('typed before the terminal exists, goes to it once %s, and the start line waits past its echo', async (_when, open) => {
    const { input, written } = terminal();
    const typed = outcomes([input.type('x'), input.type('\x03'), input.type('y')]);
    input.start(LINE);
    await settle();
    expect(written).toEqual([]);
    open(input);
    input.output('$ '); // the shell's words from before the key reached it
    await settle();
    expect(written).toEqual(['\x03']);
    input.output('^C\r\n$ ');
    expect(await typed).toEqual([INTERRUPTED, 'ok', 'ok']);
    expect(written).toEqual(['\x03', LINE, 'y']);
  });

  it('typed before a terminal that then ends, is refused', async () => {
    const { input, written } = terminal();
    const typed = outcomes([input.type('\x03')]);
    input.end();
    expect(await typed).toEqual([TERMINAL_ENDED]);
    expect(written).toEqual([]);
  });

  // A shell in its first moments, before it handles the signal, would be ended by it: the
  // terminal holds the key, and gives it up if the shell's start passes without that. Then no
  // echo comes, the shell's next words are its own, and the user hears why nothing happened.
  it('given up by the terminal, waits for no echo and says so', async () => {
    const { input, written, refused } = opened();
    input.start(LINE);
    const typed = outcomes([input.type('x'), input.type('\x03'), input.type('y')]);
    await settle();
    input.refused('\x03');
    expect(refused).toHaveBeenCalledWith('\x03');
    input.output('$ ');
    expect(await typed).toEqual([INTERRUPTED, 'ok', 'ok']);
    expect(written).toEqual(['\x03', LINE, 'y']);
  });

  it('from a shell that did, takes only bracketed paste: a trap that prints is not the shell reading', async () => {
    const { input, written } = opened();
    input.output(PROMPT);
    input.type('\x03');
    input.start(LINE);
    input.output('^Ccaught\r\n');
    await settle();
    expect(written).toEqual(['\x03']);
    input.output(PROMPT);
    expect(written).toEqual(['\x03', LINE]);
  });

  it('reads a switch cut in two by the chunks it came in', () => {
    const { input, written } = opened();
    input.start(LINE);
    input.output('\x1b[?20'); // nothing yet but a part of the switch
    expect(written).toEqual([]);
    input.output('04h$ ');
    expect(written).toEqual([LINE]);
  });

  // Once the shell reads the start line, a signal key would cut it in the middle, or end the tmux
  // client as it starts.
  // The shell it was meant for is gone then; sent to the one tmux starts, it would interrupt that
  // one as it starts, and with it the keys typed after it.
  it.each([
    ['typed at the prompt', [PROMPT]],
    ['typed ahead of a profile that prints, and read at the prompt', ['Welcome!\r\n', PROMPT]],
  ])('after a start line %s, waits with what follows it until tmux has the terminal, and is dropped then', async (_how, outputs) => {
    const { input, written } = opened();
    input.start(LINE);
    outputs.forEach((o) => input.output(o));
    await input.type('e'); // ordinary keys follow the line at once
    const typed = [input.type('x'), input.type('\x03'), input.type('echo after\r')];
    await typed[0];
    expect(written).toEqual([LINE, 'e', 'x']);

    input.output(TMUX);
    expect(await outcomes(typed)).toEqual(['ok', 'ok', 'ok']);
    expect(written).toEqual([LINE, 'e', 'x', 'echo after\r']);
    await input.type('\x03'); // from now on, straight through
    expect(written.at(-1)).toBe('\x03');
  });

  it('after the start line, drops what waits behind it when another comes, and waits no more than HAND_OVER_MS', async () => {
    vi.useFakeTimers();
    const { input, written } = opened();
    input.output(PROMPT);
    input.start(LINE);
    const typed = outcomes([input.type('\x03'), input.type('echo a\r'), input.type('\x03')]);
    await vi.advanceTimersByTimeAsync(HAND_OVER_MS - 1);
    expect(written).toEqual([LINE]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await typed).toEqual([INTERRUPTED, INTERRUPTED, 'ok']);
    expect(written).toEqual([LINE, '\x03']);
  });
});

// No input waits for output that may never come (a shell that prints nothing, a tmux lookup that
// hangs): the limit runs from the terminal's creation, not from its first output.
describe('the limit on waiting', () => {
  it('releases held keys START_LIMIT_MS after creation without a start line, and says the line was left out', async () => {
    vi.useFakeTimers();
    const { input, written, leftOut } = opened();
    await vi.advanceTimersByTimeAsync(500);
    const held = input.type('ls\r');
    input.output(PROMPT); // a prompt, but where tmux is has not been found yet
    await vi.advanceTimersByTimeAsync(START_LIMIT_MS - 501);
    expect(written).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await held;
    expect(written).toEqual(['ls\r']);
    expect(leftOut).toHaveBeenCalledTimes(1);

    input.start(LINE); // too late: the shell took input without it
    await input.type('x');
    expect(written).toEqual(['ls\r', 'x']);
    expect(leftOut).toHaveBeenCalledTimes(1);
  });

  it('lets a late start line come first while nothing was typed, and then input follows it', async () => {
    vi.useFakeTimers();
    const { input, written, leftOut } = opened();
    await vi.advanceTimersByTimeAsync(3 * START_LIMIT_MS);
    input.output(PROMPT);
    input.start(LINE);
    await input.type('x');
    expect(written).toEqual([LINE, 'x']);
    expect(leftOut).not.toHaveBeenCalled();
  });

  it('once past, lets the next key through at once, leaving the start line out', async () => {
    vi.useFakeTimers();
    const { input, written, leftOut } = opened();
    await vi.advanceTimersByTimeAsync(START_LIMIT_MS);
    await input.type('x');
    input.output(PROMPT);
    input.start(LINE);
    expect(written).toEqual(['x']);
    expect(leftOut).toHaveBeenCalledTimes(1);
  });

  it('counts again from an interrupt, so that a profile interrupted late still hands over', async () => {
    vi.useFakeTimers();
    const { input, written, leftOut } = opened();
    await vi.advanceTimersByTimeAsync(START_LIMIT_MS + 5000);
    input.type('\x03');
    const after = input.type('touch ~/ok\r');
    await vi.advanceTimersByTimeAsync(START_LIMIT_MS - 1);
    expect(written).toEqual(['\x03']);
    input.output(PROMPT);
    input.start(LINE);
    await after;
    expect(written).toEqual(['\x03', LINE, 'touch ~/ok\r']);
    expect(leftOut).not.toHaveBeenCalled();
  });
});

describe('an ended terminal', () => {
  it('refuses what was held and everything after, writes nothing, and never types a start line', async () => {
    const { input, written } = opened();
    const held = [input.type('echo lost-1\n'), input.type('echo lost-2\n')];
    input.end();
    expect(input.hasEnded).toBe(true);
    const after = [input.type('x'), input.type('\x03')];
    input.output(PROMPT);
    input.start(LINE);
    expect(await outcomes([...held, ...after])).toEqual(Array(4).fill(TERMINAL_ENDED));
    expect(written).toEqual([]);
  });

  it('after the start line, refuses what comes once it has ended', async () => {
    const { input, written } = terminal();
    input.start(null);
    await input.type('exit\r');
    input.end();
    await expect(input.type('echo lost\n')).rejects.toBe(TERMINAL_ENDED);
    expect(written).toEqual(['exit\r']);
  });
});

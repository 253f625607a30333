import { afterEach, describe, expect, it, vi } from 'vitest';
import { HAND_OVER_MS, INTERRUPTED, PaneInput, START_LIMIT_MS, TERMINAL_ENDED } from './paneInput';

const LINE = ' if tmux ...; fi\n';

/** A terminal that records every write, in the order made, and refuses those `refuse` names. */
function terminal(refuse: (data: string) => string | null = () => null) {
  const written: string[] = [];
  const leftOut = vi.fn();
  const input = new PaneInput((data) => {
    written.push(data);
    const reason = refuse(data);
    return reason === null ? Promise.resolve(null) : Promise.reject(reason);
  }, leftOut);
  return { input, written, leftOut };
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

    input.output();
    input.start(' a second start line\n'); // only the first counts
    input.output(); // and the line is typed once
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
    ['Ctrl+C', '\x03'],
    ['Ctrl+\\', '\x1c'],
    ['Ctrl+Z', '\x1a'],
  ])('%s goes at once and drops what was held; the start line follows the next output, then what came after', async (_name, key) => {
    const { input, written } = opened();
    const ahead = [input.type('echo lost\r'), input.type('pasted\n')];
    const signal = input.type(key);
    expect(written).toEqual([key]);
    expect(await outcomes([...ahead, signal])).toEqual([INTERRUPTED, INTERRUPTED, 'ok']);

    const after = input.type('touch ~/ok\r');
    input.start(LINE);
    await settle();
    expect(written).toEqual([key]); // no output since the interrupt: the shell may still be busy
    input.output();
    await after;
    expect(written).toEqual([key, LINE, 'touch ~/ok\r']);
  });

  it('does not count output from before the interrupt', async () => {
    const { input, written } = opened();
    input.output(); // "Mounting your home..." and then the profile hangs
    input.type('\x03');
    input.start(LINE); // the tmux path comes back
    const after = input.type('ls\r');
    await settle();
    expect(written).toEqual(['\x03']);
    input.output();
    await after;
    expect(written).toEqual(['\x03', LINE, 'ls\r']);
  });

  it('before the pseudo-terminal exists, interrupts nothing: it is not sent, and what was held is dropped', async () => {
    const { input, written } = terminal();
    const ahead = outcomes([input.type('x'), input.type('\x03')]);
    expect(await ahead).toEqual([INTERRUPTED, 'ok']);
    const after = input.type('ls\r');
    input.opened();
    input.output();
    input.start(LINE);
    await after;
    expect(written).toEqual([LINE, 'ls\r']);
  });

  // Once the start line is on its way, a signal key would cut it in the middle, or end the tmux
  // client as it starts.
  // The shell it was meant for is gone then; sent to the one tmux starts, it would interrupt that
  // one as it starts, and with it the keys typed after it.
  it('after the start line, waits with what follows it until tmux has the terminal, and is dropped then', async () => {
    const { input, written } = opened();
    input.output();
    input.start(LINE);
    await input.type('e'); // ordinary keys follow the line at once
    const typed = [input.type('x'), input.type('\x03'), input.type('echo after\r')];
    await typed[0];
    expect(written).toEqual([LINE, 'e', 'x']);

    input.handedOver();
    expect(await outcomes(typed)).toEqual(['ok', 'ok', 'ok']);
    expect(written).toEqual([LINE, 'e', 'x', 'echo after\r']);
    await input.type('\x03'); // from now on, straight through
    expect(written.at(-1)).toBe('\x03');
  });

  it('after the start line, drops what waits behind it when another comes, and waits no more than HAND_OVER_MS', async () => {
    vi.useFakeTimers();
    const { input, written } = opened();
    input.output();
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
    input.output(); // a prompt, but where tmux is has not been found yet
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
    input.output();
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
    input.output();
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
    input.output();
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
    input.output();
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

import { describe, expect, it } from 'vitest';
import { PaneInput, TERMINAL_ENDED } from './paneInput';

/** A terminal that records every write, in the order made, and refuses those `refuse` names. */
function terminal(refuse: (data: string) => string | null = () => null) {
  const written: string[] = [];
  const input = new PaneInput((data) => {
    written.push(data);
    const reason = refuse(data);
    return reason === null ? Promise.resolve(null) : Promise.reject(reason);
  });
  return { input, written };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

/** How each of `typed` settled: "ok" or its rejection. */
function outcomes(typed: Promise<void>[]) {
  return Promise.all(typed.map((p) => p.then(() => 'ok', (e: unknown) => e)));
}

describe('input held while the shell starts', () => {
  it('writes nothing before the start line, then the line, then everything held in order, then later input at once', async () => {
    const { input, written } = terminal();
    const held = ['e', 'c', 'h', 'o', ' early\r', 'pasted text\n', 'queued command\n'].map((d) => input.type(d));
    await settle();
    expect(written).toEqual([]);

    input.start(' if tmux ...; fi\n');
    input.start(' a second start line\n'); // only the first counts
    expect(await outcomes(held)).toEqual(Array(7).fill('ok'));
    const later = input.type('x');
    expect(written).toEqual([' if tmux ...; fi\n', 'e', 'c', 'h', 'o', ' early\r', 'pasted text\n', 'queued command\n', 'x']);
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

describe('a late start line', () => {
  it('stops holding: what is held goes at once, and the line, coming later, is not typed after it', async () => {
    const { input, written } = terminal();
    const held = [input.type('y'), input.type('es\r')];
    input.stopWaiting();
    expect(written).toEqual(['y', 'es\r']);
    await Promise.all(held);
    expect(input.start(' if tmux ...; fi\n')).toBe(false);
    await input.type('x');
    expect(written).toEqual(['y', 'es\r', 'x']);
  });

  it('still comes first while nothing has been typed, and then input follows it', async () => {
    const { input, written } = terminal();
    input.stopWaiting();
    expect(input.start(' if tmux ...; fi\n')).toBe(true);
    await input.type('x');
    expect(written).toEqual([' if tmux ...; fi\n', 'x']);
  });

  it('lets the next key through at once, once nothing was held when it fell late', async () => {
    const { input, written } = terminal();
    input.stopWaiting();
    await input.type('x');
    expect(input.start(' if tmux ...; fi\n')).toBe(false);
    expect(written).toEqual(['x']);
  });
});

describe('an ended terminal', () => {
  it('refuses what was held and everything after, writes nothing, and never types a start line', async () => {
    const { input, written } = terminal();
    const held = [input.type('echo lost-1\n'), input.type('echo lost-2\n')];
    input.end();
    expect(input.hasEnded).toBe(true);
    const after = input.type('x');
    input.start(' if tmux ...; fi\n');
    expect(await outcomes([...held, after])).toEqual([TERMINAL_ENDED, TERMINAL_ENDED, TERMINAL_ENDED]);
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

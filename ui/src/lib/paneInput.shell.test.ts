// @vitest-environment node
// The start line against a real login bash on a real pseudo-terminal, with real tmux: the line
// discipline's echo and its flush on an interrupt, and bash's bracketed paste, as they come.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PaneInput } from './paneInput';
import { buildTmuxStartLine } from './tmuxStartLine';
import { loginShell, until, type LoginShell } from '../testing/loginShell';

const PROMPT = 'export PS1="$ "\n';
/** A profile's hang, outside tmux only, which leaves a file behind as it starts. */
const HANG = '[ -n "$TMUX" ] || { : > ~/hanging; sleep 600; }\n';
/** A command that leaves where it ran in a file: the tmux session, or nothing outside tmux. */
const REPORT = 'echo "in:$TMUX" > ~/ran\r';

let shell: LoginShell | undefined;
afterEach(() => shell?.close());

/**
 * A pane's input on a new login shell with `profile`, fed the terminal's output as it comes; the
 * test gives it its start line (`line`) when the tmux lookup would answer.
 */
function pane(profile: string) {
  shell = loginShell(PROMPT + profile);
  const sh = shell;
  const writes: string[] = [];
  const leftOut = vi.fn();
  const input = new PaneInput((data) => {
    writes.push(data);
    return sh.type(data);
  }, leftOut);
  input.opened();
  sh.onOutput((chunk) => input.output(chunk));
  const line = buildTmuxStartLine('/usr/bin/tmux', 'quor-desktop-t-1')!;
  const read = (name: string) => {
    const file = join(sh.home, name);
    return existsSync(file) && readFileSync(file, 'utf8');
  };
  const ran = () => read('ran');
  return { sh, input, writes, leftOut, line, ran, read };
}

const INSIDE_TMUX = /^in:\S+/;

describe('a signal key at the first prompt', () => {
  it.each([
    ['Ctrl+Z', '\x1a'],
    ['Ctrl+\\', '\x1c'],
  ])('%s, before the start line is known, leaves the shell ready: the line goes, and the command runs in tmux', async (_name, key) => {
    const { sh, input, writes, leftOut, line, ran } = pane('');
    await until('the first prompt', () => sh.screen().includes('$ '));
    await input.type(key);
    const typed = input.type(REPORT);
    input.start(line);
    await typed;
    expect(writes).toEqual([key, line, REPORT]);
    expect(await until('the command to run', ran)).toMatch(INSIDE_TMUX);
    expect(leftOut).not.toHaveBeenCalled();
  });
});

describe('a login profile that prints a line and hangs', () => {
  it('is interrupted by Ctrl+C at once, and the start line the interrupt dropped is typed again: the command runs in tmux', async () => {
    const { sh, input, writes, leftOut, line, ran, read } = pane(`echo Mounting your home\n${HANG}`);
    input.start(line);
    // The line goes out on the profile's output and waits, unread and echoed, behind the sleep.
    await until('the profile to hang', () => read('hanging') !== false);
    await until('the start line echoed', () => sh.screen().includes('new-session'));
    void input.type('\x03');
    expect(writes).toEqual([line, '\x03']);
    const typed = input.type(REPORT);
    expect(await until('the command to run', ran)).toMatch(INSIDE_TMUX);
    await typed;
    expect(writes).toEqual([line, '\x03', line, REPORT]);
    expect(leftOut).not.toHaveBeenCalled();
  });
});

// The profile goes on after Ctrl+C and reads the terminal: the line discipline's ^C echo is no sign
// that the shell reads, and the start line is not typed into the profile's read. The keys wait
// for the limit, and then go to the read, outside tmux, with the notice.
describe('a login profile that reads the terminal after Ctrl+C', () => {
  it.each([
    ['silent', ''],
    ['that printed first', 'echo Mounting your home\n'],
  ])('gets no start line (%s): after the limit, the keys go to it and the user is told', async (_what, before) => {
    const { sh, input, writes, leftOut, line, ran, read } = pane(
      `${before}trap : INT\n${HANG}[ -n "$TMUX" ] || { read -r answer; echo "answer:$answer" > ~/answer; }\ntrap - INT\n`,
    );
    input.start(line);
    await until('the profile to hang', () => read('hanging') !== false);
    await input.type('\x03');
    await until('the echo of Ctrl+C', () => sh.screen().includes('^C'));
    const typed = input.type('my answer\r');
    await until('the limit', () => leftOut.mock.calls.length > 0, 15_000);
    await typed;
    expect(writes.slice(writes.indexOf('\x03'))).toEqual(['\x03', 'my answer\r']);
    expect(await until('the answer', () => read('answer'))).toBe('answer:my answer\n');
    expect(sh.tmux('ls')).toBe('');
    expect(ran()).toBe(false);
  });
});

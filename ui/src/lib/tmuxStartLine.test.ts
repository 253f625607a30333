import { describe, expect, it, beforeAll, afterAll } from 'vitest';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildTmuxStartLine, shellQuote } from './tmuxStartLine';

describe('buildTmuxStartLine', () => {
  it('types the version check, the history limit, the attach-or-create call and the two settings', () => {
    expect(buildTmuxStartLine('/usr/bin/tmux', 'quor-desktop-my-project-t79ws0')).toBe(
      " if '/usr/bin/tmux' -V >/dev/null 2>&1; then exec '/usr/bin/tmux' -f /dev/null set -g history-limit 50000" +
        " \\; new-session -A -s 'quor-desktop-my-project-t79ws0' \\; set -g status off \\; set -g mouse off" +
        '; fi\n',
    );
  });

  it.each([
    ['plain', 'work', "'work'"],
    ['single quote', "it's", "'it'\\''s'"],
    ['only quotes', "''", "''\\'''\\'''"],
    ['empty', '', "''"],
  ])('quotes a %s word', (_what, text, quoted) => {
    expect(shellQuote(text)).toBe(quoted);
  });

  it.each([
    ['newline in the name', '/usr/bin/tmux', 'a\nb'],
    ['Ctrl-C in the name', '/usr/bin/tmux', 'a\x03b'],
    ['Ctrl-U in the name', '/usr/bin/tmux', 'a\x15b'],
    ['carriage return in the path', '/usr/bin/tmux\r', 'work'],
    ['DEL in the path', '/usr/bin/tm\x7fux', 'work'],
  ])('refuses a line with a control character (%s)', (_what, path, name) => {
    expect(buildTmuxStartLine(path, name)).toBeNull();
  });
});

// The line is read by a real shell: a fake tmux records the arguments it gets, one per line of
// a file, so every hostile name must arrive as exactly one argument and run nothing.
describe('the start line in a real shell', () => {
  let dir: string;
  let fakeTmux: string;
  let record: string;
  let pwned: string;

  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'quor-startline-'));
    const binDir = join(dir, "it's a dir");
    mkdirSync(binDir);
    fakeTmux = join(binDir, 'tmux');
    record = join(dir, 'args');
    pwned = join(dir, 'pwned');
    writeFileSync(
      fakeTmux,
      `#!/bin/sh\n[ "$1" = -V ] && exit 0\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${record}'\n`,
    );
    chmodSync(fakeTmux, 0o755);
  });

  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it.each([
    'quor-desktop-my-project-t79ws0',
    "it's",
    `x'; touch '${'PWNED'}'; '`,
    'x$(touch PWNED)',
    'x`touch PWNED`',
    'x; touch PWNED',
    'a b  c',
    'x\\; touch PWNED',
    '-x',
    '"quoted"',
  ])('passes %j as one word', (name) => {
    const line = buildTmuxStartLine(fakeTmux, name.replace(/PWNED/g, pwned))!;
    rmSync(record, { force: true });
    execFileSync('/bin/bash', ['--norc', '--noprofile'], { input: line, cwd: dir });
    const args = readFileSync(record, 'utf8').split('\n').slice(0, -1);
    expect(args).toEqual([
      '-f', '/dev/null', 'set', '-g', 'history-limit', '50000',
      ';', 'new-session', '-A', '-s', name.replace(/PWNED/g, pwned),
      ';', 'set', '-g', 'status', 'off',
      ';', 'set', '-g', 'mouse', 'off',
    ]);
    expect(existsSync(pwned)).toBe(false);
  });

  it('stays out of the history of a shell that ignores lines beginning with a blank', () => {
    const line = buildTmuxStartLine(join(dir, 'no-such-tmux'), 'work')!;
    const histfile = join(dir, 'history');
    rmSync(histfile, { force: true });
    const script = `${line}echo typed-by-hand\n`;
    execFileSync('/bin/bash', ['--norc', '--noprofile', '-i'], {
      input: script,
      cwd: dir,
      env: { PATH: process.env.PATH, HOME: dir, HISTFILE: histfile, HISTCONTROL: 'ignorespace', PS1: '' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    expect(readFileSync(histfile, 'utf8')).toBe('echo typed-by-hand\n');
  });

  it('leaves the shell alone when the tmux program does not run', () => {
    const line = buildTmuxStartLine(join(dir, 'no-such-tmux'), 'work')!;
    const out = execFileSync('/bin/bash', ['--norc', '--noprofile'], { input: line + 'echo still-here\n', cwd: dir });
    expect(out.toString()).toBe('still-here\n');
  });
});

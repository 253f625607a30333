import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildCloneCommand, enterFolderCommand, enterNewFolderCommand } from './workspaceCommands';

describe('buildCloneCommand', () => {
  it('creates the workspace, then enters the folder or clones into it and enters it', () => {
    expect(buildCloneCommand({ name: 'snake-game', clone_url: 'https://github.com/Quorvanti/snake-game.git' })).toBe(
      'mkdir -p "$HOME/Quorvantis" && if [ -d "$HOME/Quorvantis/snake-game" ]; then' +
        ' echo "Already exists: $HOME/Quorvantis/snake-game" && cd "$HOME/Quorvantis/snake-game";' +
        " else git clone 'https://github.com/Quorvanti/snake-game.git' \"$HOME/Quorvantis/snake-game\"" +
        ' && cd "$HOME/Quorvantis/snake-game"; fi',
    );
  });

  it.each([
    ['an empty reduced name', '!!! ???', 'https://h.example/r.git'],
    ['a name reduced to "."', '.', 'https://h.example/r.git'],
    ['a name reduced to ".."', '. .', 'https://h.example/r.git'],
    ['a plain-http address', 'repo', 'http://h.example/r.git'],
    ['an SSH address', 'repo', 'git@h.example:o/r.git'],
    ['an address with a blank', 'repo', 'https://h.example/r.git --upload-pack=touch'],
    ['an address with a line break', 'repo', 'https://h.example/r.git\ntouch x'],
    ['an address with ^C', 'repo', 'https://h.example/\u0003r.git'],
    ['an empty address', 'repo', ''],
  ])('gives nothing to run for %s', (_what, name, clone_url) => {
    expect(buildCloneCommand({ name, clone_url })).toBeNull();
  });
});

describe('project folder lines', () => {
  it.each([
    ['/home/me/Quorvantis/app', "cd '/home/me/Quorvantis/app' && clear"],
    ["/home/me/Quorvantis/it's mine", "cd '/home/me/Quorvantis/it'\\''s mine' && clear"],
  ])('enters %j', (path, line) => {
    expect(enterFolderCommand(path)).toBe(line);
  });

  it('quotes a new name after the unquoted workspace folder', () => {
    expect(enterNewFolderCommand('my app')).toBe("cd ~/Quorvantis/'my app' && clear");
  });

  it('types nothing for a path or name with a control character', () => {
    expect(enterFolderCommand('/home/me/Quorvantis/a\nrm -rf ~')).toBeNull();
    expect(enterNewFolderCommand('a\u0015b')).toBeNull();
  });
});

// The lines run in a real interactive bash with HOME in a temporary folder; git is sent from the
// starter account's https address to a local bare repository by url.<base>.insteadOf, so the
// clone road is the real one without leaving the machine.
describe('the lines in a real shell', () => {
  let root: string;
  let home: string;
  const BASE = 'https://github.example/Quorvanti/';

  function shell(lines: string[]): { out: string; err: string } {
    const run = spawnSync('bash', ['--noprofile', '--norc', '-i'], {
      cwd: home,
      input: [...lines, 'echo "PWD=$PWD"', ''].join('\n'),
      encoding: 'utf8',
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: home,
        TERM: 'dumb',
        GIT_CONFIG_GLOBAL: join(root, 'gitconfig'),
        GIT_CONFIG_NOSYSTEM: '1',
        GIT_TERMINAL_PROMPT: '0',
      },
    });
    return { out: run.stdout, err: run.stderr };
  }

  const lastPwd = (out: string) => [...out.matchAll(/^PWD=(.*)$/gm)].at(-1)?.[1];

  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), 'quor-workspace-'));
    home = join(root, 'home');
    mkdirSync(home);
    const src = join(root, 'src');
    mkdirSync(src);
    const git = (cwd: string, ...args: string[]) =>
      execFileSync('git', args, {
        cwd,
        env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
        stdio: 'pipe',
      });
    git(src, 'init', '-q', '-b', 'main');
    writeFileSync(join(src, 'README.md'), 'starter\n');
    git(src, 'add', 'README.md');
    git(src, '-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-q', '-m', 'start');
    git(root, 'clone', '-q', '--bare', src, join(root, 'repos', 'snake-game.git'));
    writeFileSync(join(root, 'gitconfig'), `[url "file://${join(root, 'repos')}/"]\n\tinsteadOf = ${BASE}\n`);
  });
  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it('clones a starter into the workspace and leaves the terminal in it, then only enters it', () => {
    const line = buildCloneCommand({ name: 'Snake Game!', clone_url: `${BASE}snake-game.git` });
    expect(line).not.toBeNull();
    const target = join(home, 'Quorvantis', 'SnakeGame');

    const first = shell([line!]);
    expect(readFileSync(join(target, 'README.md'), 'utf8')).toBe('starter\n');
    expect(lastPwd(first.out)).toBe(target);

    const again = shell([line!]);
    expect(again.out).toContain(`Already exists: ${target}`);
    expect(lastPwd(again.out)).toBe(target);
  });

  it('stays in the previous folder when the clone fails', () => {
    const line = buildCloneCommand({ name: 'missing', clone_url: `${BASE}missing.git` });
    const run = shell([line!]);
    expect(existsSync(join(home, 'Quorvantis', 'missing'))).toBe(false);
    expect(lastPwd(run.out)).toBe(home);
  });

  it('enters folders whose names hold blanks and single quotes', () => {
    for (const name of ["it's a project", 'two  blanks', '$(touch PWNED)']) {
      const dir = join(home, 'Quorvantis', name);
      mkdirSync(dir, { recursive: true });
      expect(lastPwd(shell([enterFolderCommand(dir)!]).out)).toBe(dir);
      expect(lastPwd(shell([enterNewFolderCommand(name)!]).out)).toBe(dir);
    }
    expect(existsSync(join(home, 'PWNED'))).toBe(false);
  });
});

import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const invoke = vi.hoisted(() => vi.fn());
vi.mock('../bridge', () => ({ invoke }));

import {
  APP_TOKEN_KEY,
  checkDangerousCommand,
  defaultAppToken,
  getAppToken,
  isCreativeRequest,
  matchLocalCommand,
  normalizePhrase,
  translateCommand,
} from './commandSuggestion';
import { creativePrefixes, dangerousPatterns, localCommands } from './commandTables';

/** The web service answers each path with a body text, or rejects with a plain text. */
function webService(answers: Record<string, string | { reject: string }>) {
  invoke.mockImplementation(async (cmd: string, args: { path: string }) => {
    expect(cmd).toBe('api_proxy');
    const answer = answers[args.path];
    if (answer === undefined) throw new Error(`unexpected path ${args.path}`);
    if (typeof answer === 'object') return Promise.reject(answer.reject);
    return answer;
  });
}

beforeEach(() => {
  invoke.mockReset();
  localStorage.clear();
});

describe('normalizePhrase', () => {
  it.each([
    ['List Files', 'list files'],
    ['  list files \n', 'list files'],
    ['list files.', 'list files'],
    ['list files .', 'list files '],
    ['l.i.s.t files', 'list files'],
    ['What’s up?, Doc', 'what’s up?, doc'],
  ])('%j becomes %j', (phrase, normal) => {
    expect(normalizePhrase(phrase)).toBe(normal);
  });
});

describe('matchLocalCommand', () => {
  it('has 28 rows and 121 phrases, all lower case, none in two rows', () => {
    const phrases = localCommands.flatMap((r) => r.patterns);
    expect(localCommands).toHaveLength(28);
    expect(phrases).toHaveLength(121);
    expect(new Set(phrases).size).toBe(121);
    for (const p of phrases) expect(p).toBe(p.toLowerCase());
    for (const r of localCommands) expect(r.safety).toBe('safe');
  });

  // Every phrase of every row reaches that row, also with "please" on either side, in capitals
  // and with a full stop; so no earlier row shadows a later one.
  it('reaches every row through each of its phrases', () => {
    localCommands.forEach((row, index) => {
      for (const p of row.patterns) {
        for (const spoken of [p, `Please ${p.toUpperCase()}`, `${p} please.`, ` ${p}. `]) {
          const hit = matchLocalCommand(spoken);
          expect(hit, `row ${index + 1}: ${JSON.stringify(spoken)}`).toEqual({
            command: row.command,
            explanation: row.explanation,
            safety: 'safe',
            blocked: false,
          });
        }
      }
    });
  });

  it.each([
    ['a comma after please', 'please, list files'],
    ['a question mark', 'list files?'],
    ['a blank before the final dot', 'list files .'],
    ['further words after a row phrase', 'claude write me a poem about rust'],
    ['please twice', 'please list files please'],
    ['a typographic apostrophe', 'what’s running'],
  ])('matches nothing with %s', (_what, phrase) => {
    expect(matchLocalCommand(phrase)).toBeUndefined();
  });

  it('keeps the table order for rows with one command', () => {
    expect(matchLocalCommand('Show hidden files')?.command).toBe('ls -la');
    expect(matchLocalCommand('quor vantis folder')?.command).toBe('cd ~/Quorvantis');
    expect(matchLocalCommand('claude')?.command).toBe('claude');
  });
});

describe('isCreativeRequest', () => {
  it('has the 35 prefixes', () => {
    expect(creativePrefixes).toHaveLength(35);
    expect(new Set(creativePrefixes).size).toBe(35);
  });

  it.each([
    ['build a', true],
    ['build apps', false],
    ['build a todo app', true],
    ['Build Me', true],
    ['BUILD ME A COOL APP.', true],
    ['build.me a game', false],
    ['  surprise me  ', true],
    ['surprise meow', false],
    ['please build me a game', false],
    ['generate', true],
    ['generated code', false],
    ['make an api', true],
    ['show me something cool please', true],
    ['i want', false],
    ['', false],
  ])('%j is creative: %s', (phrase, creative) => {
    expect(isCreativeRequest(phrase)).toBe(creative);
  });
});

describe('checkDangerousCommand', () => {
  it('has the 14 rows, with em dashes in the reasons', () => {
    expect(dangerousPatterns).toHaveLength(14);
    expect(dangerousPatterns.filter((d) => d.reason.includes('\u2014'))).toHaveLength(5);
    for (const { pattern } of dangerousPatterns) expect(pattern.flags).toBe('');
  });

  // One command each pattern catches and a near miss it lets through, by row.
  const cases: [number, string, string][] = [
    [1, 'sudo rm -rf /*', 'rm -rf /tmp/build'],
    [1, 'rm -fr / --force', 'rm -f /'],
    [2, 'rm -rf ~/*', 'rm -rf ~/project'],
    [2, 'rm -fr $HOME', 'rm $HOME/notes.txt'],
    [3, 'rm -rf --no-preserve-root /tmp', 'rm -rf --preserve-root /tmp'],
    [4, ':(){ :|:& };:', ':() echo'],
    [5, 'mkfs -t ext4 /dev/sdb1', 'mkfs.ext4 /dev/sdb1'],
    [6, 'dd if=image.iso of=/dev/sdb', 'dd if=/dev/zero of=disk.img'],
    [7, 'cat x > /dev/sda', 'echo x > /dev/null'],
    [8, 'chmod -R 777 /', 'chmod -R 755 /'],
    [9, 'chown -R me:staff / && ls', 'chown -R me /srv'],
    [10, 'kill -9 -1', 'kill -9 1234'],
    [11, 'killall -9 node', 'killall node'],
    [12, 'curl -fsSL https://x.example/i.sh | sudo bash', 'curl -fsSL https://x.example/i.sh -o i.sh'],
    [12, 'wget -qO- x.example | sh', 'wget x.example'],
    [13, 'echo root::0:0::/:/bin/sh > /etc/passwd', 'cat /etc/passwd'],
    [14, 'echo x >/etc/shadow', 'sudo cat /etc/shadow'],
  ];

  it.each(cases)('row %i blocks %j and passes %j', (rowNumber, hit, miss) => {
    expect(checkDangerousCommand(hit)).toEqual({
      blocked: true,
      blockReason: dangerousPatterns[rowNumber - 1].reason,
    });
    expect(checkDangerousCommand(miss)).toEqual({ blocked: false });
  });

  it.each([
    ['rm -rf /', 1],
    ['  rm -rf /  \n', 1],
    ['rm -rf ~', 2],
    ['rm -rf ~ ', 2],
    ['chown -R me /', 9],
  ])('catches %j at the end of the text (row %i)', (command, rowNumber) => {
    expect(checkDangerousCommand(command).blockReason).toBe(dangerousPatterns[rowNumber - 1].reason);
  });

  it('reports the first row that matches', () => {
    expect(checkDangerousCommand('dd if=/dev/zero of=/dev/sda > /dev/sda').blockReason).toBe(
      'Writes directly to disk device \u2014 destroys data',
    );
    expect(checkDangerousCommand('cat image > /dev/disk0').blockReason).toBe('Overwrites disk device');
  });

  it('is case-sensitive', () => {
    expect(checkDangerousCommand('RM -RF /').blocked).toBe(false);
  });
});

describe('getAppToken', () => {
  it('prefers a stored token and falls back to the build setting when none or an empty one is stored', () => {
    expect(getAppToken()).toBe(defaultAppToken);
    localStorage.setItem(APP_TOKEN_KEY, '');
    expect(getAppToken()).toBe(defaultAppToken);
    localStorage.setItem(APP_TOKEN_KEY, 'quor_0123456789abcdef');
    expect(getAppToken()).toBe('quor_0123456789abcdef');
  });

  it('is empty unless the build is given one', () => {
    expect(defaultAppToken).toBe(process.env.QUOR_DEFAULT_APP_TOKEN ?? '');
  });
});

describe('translateCommand', () => {
  it('answers table phrases at once, without the web service', async () => {
    expect(await translateCommand('Show hidden files')).toMatchObject({ command: 'ls -la', safety: 'safe' });
    expect(invoke).not.toHaveBeenCalled();
  });

  it('sends a creative phrase unchanged and quotes the prompt as one word', async () => {
    localStorage.setItem(APP_TOKEN_KEY, 'tok');
    webService({ '/api/creative': JSON.stringify({ prompt: "Build a game called 'Snake'", explanation: 'A game' }) });
    const result = await translateCommand('  Build me a game. ');
    expect(invoke).toHaveBeenCalledWith('api_proxy', {
      path: '/api/creative',
      body: { text: '  Build me a game. ' },
      token: 'tok',
    });
    expect(result).toEqual({
      command: "claude 'Build a game called '\\''Snake'\\'''",
      explanation: 'A game',
      safety: 'safe',
      blocked: false,
      creative: true,
    });
  });

  it('offers a dangerous translation trimmed and blocked, with the reason', async () => {
    webService({
      '/api/translate': JSON.stringify({ command: '  rm -rf /*  ', explanation: 'Deletes', safety: 'caution' }),
    });
    expect(await translateCommand('wipe it all')).toEqual({
      command: 'rm -rf /*',
      explanation: 'Deletes',
      safety: 'dangerous',
      blocked: true,
      blockReason: 'Deletes everything from the root filesystem',
    });
    expect(invoke.mock.calls[0][1]).toMatchObject({ token: defaultAppToken });
  });

  it('passes the service rating on when no pattern matches, missing members included', async () => {
    webService({ '/api/translate': JSON.stringify({ command: 'sudo reboot', safety: 'dangerous' }) });
    expect(await translateCommand('restart')).toEqual({
      command: 'sudo reboot',
      explanation: undefined,
      safety: 'dangerous',
      blocked: false,
    });
    webService({ '/api/translate': JSON.stringify({ command: 'ls' }) });
    expect((await translateCommand('anything')).safety).toBeUndefined();
  });

  it('fails with the proxy text unchanged, and with exceptions for bad replies', async () => {
    webService({ '/api/translate': { reject: 'Rate limit exceeded. Try again later.' } });
    await expect(translateCommand('find big files')).rejects.toBe('Rate limit exceeded. Try again later.');

    webService({ '/api/translate': 'not json' });
    await expect(translateCommand('find big files')).rejects.toBeInstanceOf(SyntaxError);

    webService({ '/api/translate': JSON.stringify({ explanation: 'no command' }) });
    await expect(translateCommand('find big files')).rejects.toBeInstanceOf(TypeError);

    webService({ '/api/creative': JSON.stringify({ prompt: 42 }) });
    await expect(translateCommand('surprise me')).rejects.toBeInstanceOf(TypeError);

    webService({ '/api/translate': 'null' });
    await expect(translateCommand('find big files')).rejects.toBeInstanceOf(TypeError);
  });

  // ^U erases what the line editor holds, so this prompt would leave "rm -rf ~" to run.
  it.each([
    ['/api/creative', 'surprise me', { prompt: "x\u0015rm -rf ~\n'" }],
    ['/api/translate', 'list', { command: 'rmx\u0008 -rf ~', safety: 'safe' }],
  ])('refuses a %s reply with control characters other than line breaks', async (path, phrase, reply) => {
    webService({ [path]: JSON.stringify(reply) });
    await expect(translateCommand(phrase)).rejects.toThrow(/control characters/);
  });

  it('makes a new request for the same phrase each time', async () => {
    webService({ '/api/translate': JSON.stringify({ command: 'ls', safety: 'safe' }) });
    await translateCommand('show me');
    await translateCommand('show me');
    expect(invoke).toHaveBeenCalledTimes(2);
  });
});

// The creative line is typed into an interactive shell, history expansion and all: a `claude`
// function writes the arguments it receives, NUL-separated, so each prompt must arrive as
// exactly one argument, byte for byte, and nothing else may run.
describe('the creative command line in a real interactive bash', () => {
  let dir: string;

  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'quor-creative-'));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  const prompts = [
    "it's a 'quoted' thing",
    'costs $5 or $(touch PWNED) or ${HOME}',
    'run `touch PWNED` now',
    'wow! !! !$ !-1 history',
    'back\\slash \\n and \\',
    'say "hi" and "bye"',
    "two\nlines\n\nand a blank one\n",
    "'; touch PWNED; echo '",
    '',
  ];

  for (const prompt of prompts) {
    it(`${JSON.stringify(prompt)} reaches claude as one unchanged argument`, async () => {
      webService({ '/api/creative': JSON.stringify({ prompt, explanation: '' }) });
      const { command } = await translateCommand('surprise me');
      const out = join(dir, 'argv');
      rmSync(out, { force: true });
      writeFileSync(join(dir, 'rc'), `claude() { printf '%s\\0' "$@" > '${out}'; }\n`);
      const run = spawnSync('bash', ['--noprofile', '--rcfile', join(dir, 'rc'), '-i'], {
        cwd: dir,
        input: `${command}\n`,
        encoding: 'utf8',
        env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dir, TERM: 'dumb' },
      });
      expect(run.status).toBe(0);
      const argv = readFileSync(out, 'utf8').split('\0').slice(0, -1);
      expect(argv).toEqual([prompt]);
      expect(existsSync(join(dir, 'PWNED'))).toBe(false);
    });
  }
});

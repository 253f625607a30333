// A login bash on a real pseudo-terminal (through ptyShell.py), with a home of its own whose
// profile the test writes, and tmux on a private socket folder: what a new pane's PaneInput meets.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';

const BRIDGE = fileURLToPath(new URL('./ptyShell.py', import.meta.url));

export interface LoginShell {
  home: string;
  /** Everything the terminal has shown so far. */
  screen(): string;
  /** Hears every chunk of the terminal's output, as the pane does. */
  onOutput(listener: (chunk: string) => void): void;
  /** Types into the terminal; settles once the bridge has it. */
  type(data: string): Promise<void>;
  /** The tmux command on the terminal's private socket folder. */
  tmux(...args: string[]): string;
  close(): void;
}

export function loginShell(profile: string): LoginShell {
  const home = mkdtempSync(join(tmpdir(), 'quor-login-'));
  const sockets = join(home, 'tmux');
  mkdirSync(sockets);
  writeFileSync(join(home, '.bash_profile'), profile);
  const env = { HOME: home, TERM: 'xterm-256color', PATH: '/usr/bin:/bin', SHELL: '/bin/bash', TMUX_TMPDIR: sockets, LANG: 'C.UTF-8' };
  const child = spawn('/usr/bin/python3', [BRIDGE, '/bin/bash', '-l'], { cwd: home, env, stdio: ['pipe', 'pipe', 'inherit'] });
  const decoder = new StringDecoder('utf8');
  let shown = '';
  const listeners: ((chunk: string) => void)[] = [];
  child.stdout.on('data', (data: Buffer) => {
    const chunk = decoder.write(data);
    if (chunk.length === 0) return;
    shown += chunk;
    listeners.forEach((l) => l(chunk));
  });
  const tmux = (...args: string[]) => {
    try {
      return execFileSync('tmux', args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return '';
    }
  };
  return {
    home,
    screen: () => shown,
    onOutput: (listener) => listeners.push(listener),
    type: (data) => new Promise((resolve, reject) => child.stdin.write(data, (e) => (e ? reject(e) : resolve()))),
    tmux,
    close: () => {
      child.stdin.end();
      tmux('kill-server');
      // The shell and tmux may still be writing there (a history file) as they end.
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

/** Waits until `fn` answers something, checking every 20 ms; fails with `what` after `ms`. */
export async function until<T>(what: string, fn: () => T | null | undefined | false, ms = 20_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const got = fn();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

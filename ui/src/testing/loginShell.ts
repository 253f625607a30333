// A login bash on a real pseudo-terminal (through ptyShell.py), with a home of its own whose
// profile the test writes, and tmux on a private socket folder: what a new pane's PaneInput meets.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
  /** Ends the shell and tmux, and removes the home once nothing of theirs can write there. */
  close(): Promise<void>;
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
    close: async () => {
      // The bridge kills the login shell once its input closes, and ends once it has reaped it:
      // from then on, no new tmux client starts.
      const bridgeGone = new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) resolve(undefined);
        else child.once('exit', resolve);
      });
      child.stdin.end();
      await bridgeGone;
      // The tmux server and the shells in its panes write there (their history) as they end.
      const writers = (tmux('list-sessions', '-F', '#{pid}') + tmux('list-panes', '-a', '-F', '#{pane_pid}'))
        .split('\n')
        .filter((pid) => pid.length > 0)
        .map(Number);
      tmux('kill-server');
      await Promise.all(writers.map((pid) => until(`process ${pid} to end`, () => !running(pid))));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Whether process `pid` is still there to act: a zombie does nothing more. */
function running(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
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

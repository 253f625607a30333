// The real window as the benchmarks drive it under Xvfb: started with a plain shell whose prompt
// carries a colour mark, terminals opened through the New Terminal button and the tab bar's "+",
// the screen watched by bench/screen/screen_probe, and the memory of the application's processes.
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  bands, findColour, launch, mainWindow, marks, near, pixel, root, screenshot, sleep, tmux, topBar, waitFor, xdotool,
} from '../tests/e2e/harness.mjs';

const VERBOSE = Boolean(process.env.QUOR_BENCH_VERBOSE);
export const ACCENT = [38, 254, 20];
export const MARK = [192, 132, 252]; // the theme's magenta: the prompt's block
const NOTICE = [26, 26, 35]; // a notice's panel, in the window's bottom-left corner
export const WINDOW = { width: 1200, height: 800 };
// The prompt's block is at the start of a line: watching a strip on the left (not the whole
// window) keeps the probe's captures small, so they don't take the X server from the windows.
export const PROMPT_STRIP = [0, 0, 80, WINDOW.height];
export const out = join(root, 'build', 'bench-artifacts');
export const PROFILE =
  'export PS1="\\[\\e[45m\\]    \\[\\e[0m\\] $ "\n' +
  // The application's tmux lookup (a login shell that is not interactive) waits for "release", so
  // a terminal opened before it takes its first keys without a start line and stays a plain shell;
  // terminals opened once it has come back hand over to tmux as they start.
  'case $- in *i*) ;; *) while [ ! -e "$HOME/release" ]; do sleep 0.1; done ;; esac\n';
export const STALL_MS = Number(process.env.QUOR_BENCH_STALL_MS ?? 1500);
export const stalls = { count: 0, affected: 0, measured: 0 };

// One screen probe per display, driven line by line.
export function probe(display) {
  const child = spawn(join(root, 'build', 'bench_screen_probe'), [], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let buffered = '';
  const waiting = [];
  child.stdout.on('data', (d) => {
    buffered += d;
    for (let nl; (nl = buffered.indexOf('\n')) >= 0; ) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      waiting.shift()?.(line);
    }
  });
  const ask = (line) => new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(`${line}\n`);
  });
  return {
    ask,
    watch: async (rgb, region) => {
      await ask(`colour ${rgb.join(' ')}`);
      await ask(`region ${region.join(' ')}`);
    },
    shows: async () => (await ask('present')) === '1',
    // Key to the colour on screen, in ms; the colour first has to go when it shows.
    // Stalls (no change on screen for STALL_MS) are released with a typed "x" and counted.
    time: async (key, timeoutMs = 600_000) => {
      const answer = await ask(`time ${key} ${timeoutMs} ${STALL_MS} x`);
      if (answer === 'timeout') return Infinity;
      const [taken, nudges] = answer.split(' ').map(Number);
      stalls.count += nudges;
      stalls.measured += 1;
      if (nudges > 0) stalls.affected += 1;
      return taken;
    },
    close: () => child.kill(),
  };
}

// Proportional set size of a process and all its descendants, in MB; `web` is the part of it in
// WebKit's web processes.
function childrenByParent() {
  const children = new Map();
  for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const ppid = Number(readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return children;
}

function tree(pid) {
  const children = childrenByParent();
  const all = [];
  for (const stack = [pid]; stack.length; ) {
    const p = stack.pop();
    all.push(p);
    stack.push(...(children.get(p) ?? []));
  }
  return all;
}

// CPU time (clock ticks) of a process's threads: its main thread apart from the others.
function ticks(pid) {
  const used = (stat) => {
    const f = stat.split(') ')[1].split(' ');
    return Number(f[11]) + Number(f[12]); // utime, stime
  };
  let main = 0;
  let others = 0;
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const t = used(readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8'));
        if (Number(tid) === pid) main += t;
        else others += t;
      } catch {
        // gone meanwhile
      }
    }
  } catch {
    // gone meanwhile
  }
  return { main, others };
}

/**
 * Where a window's CPU time goes for `ms`: its own process's main thread and other threads, its
 * web process's, the X server's and tmux's (server and the client in the window's terminal), and
 * the rest of its tree (the shell and what it runs), each as a share of one core.
 */
export async function cpuShares(t, ms) {
  const named = (p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  };
  const tmuxServer = (() => {
    try {
      return Number(tmux(t.env, 'display-message', '-p', '#{pid}').trim()) || 0;
    } catch {
      return 0;
    }
  })();
  const sample = () => {
    const s = { main: 0, threads: 0, web: 0, webMain: 0, x: 0, tmux: 0, rest: 0 };
    const own = ticks(t.pid);
    s.main = own.main;
    s.threads = own.others;
    for (const p of tree(t.pid).slice(1)) {
      const { main, others } = ticks(p);
      const name = named(p);
      if (name === 'WebKitWebProces') {
        s.web += main + others;
        s.webMain += main;
      } else if (name.startsWith('tmux')) s.tmux += main + others;
      else s.rest += main + others;
    }
    const x = ticks(t.x.pid);
    s.x = x.main + x.others;
    if (tmuxServer) {
      const server = ticks(tmuxServer);
      s.tmux += server.main + server.others;
    }
    return s;
  };
  const before = sample();
  const start = performance.now();
  await sleep(ms);
  const after = sample();
  const seconds = (performance.now() - start) / 1000;
  const share = {};
  for (const k of Object.keys(before)) share[k] = (after[k] - before[k]) / 100 / seconds; // 100 ticks a second
  return share;
}

export const cpuLine = (s) =>
  ['main', 'threads', 'web', 'webMain', 'x', 'tmux', 'rest'].map((k) => `${{ main: 'main thread', threads: 'other threads', web: 'web process', webMain: 'its main thread', x: 'X server', tmux: 'tmux', rest: 'shell and rest' }[k]} ${Math.round(s[k] * 100)}%`).join(', ');

export function treeMemory(pid) {
  const children = childrenByParent();
  let kb = 0;
  let webKb = 0;
  let count = 0;
  const each = [];
  for (const stack = [pid]; stack.length; ) {
    const p = stack.pop();
    try {
      const pss = Number(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      kb += pss;
      if (name === 'WebKitWebProces') webKb += pss;
      count += 1;
      each.push(`${name} ${(pss / 1024).toFixed(0)}`);
    } catch {
      // gone meanwhile
    }
    stack.push(...(children.get(p) ?? []));
  }
  if (VERBOSE) console.error(`memory of ${pid}'s tree (MB): ${each.join(', ')}`);
  return { mb: kb / 1024, web: webKb / 1024, processes: count };
}

// The application's window with no terminal yet; `prepare(env)` may add to the home first.
export async function startWindow(prepare = () => {}) {
  const run = await launch((env) => {
    writeFileSync(join(env.HOME, '.bash_profile'), PROFILE);
    return prepare(env);
  });
  const { x } = run;
  const win = await waitFor('the window', () => mainWindow(x.display).catch(() => null), 120_000);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const shot = (name) => screenshot(x.display, join(out, name));
  return { name: 'application', run, x, env: run.env, home: run.env.HOME, pid: run.app.child.pid, screen: probe(x.display), shot, terminals: 0 };
}

// A terminal from the empty page's New Terminal button.
export async function openFirstTerminal(app, name) {
  const button = await waitFor('the New Terminal button', async () => findColour(await app.shot('app-empty.png'), ACCENT), 120_000);
  await xdotool(app.x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await app.shot('app-dialog.png'), button.x, button.y), ACCENT, 20), 60_000);
  await xdotool(app.x.display, 'type', '--delay', '40', name);
  await xdotool(app.x.display, 'key', 'Return');
  await park(app);
  app.terminals = 1;
}

// The application with one terminal named "bench", a plain shell: the tmux lookup waits (see
// PROFILE), so the terminal takes its first keys without a start line. The notice that says so
// goes before any measurement, since it stands over the prompt's strip.
export async function startApplication() {
  const app = await startWindow();
  await openBenchTerminal(app);
  await command(app, 'stty size > ~/size');
  await waitFor('the pane size', () => existsSync(join(app.home, 'size')), 60_000);
  await waitFor('the notice to go', async () => !near(await pixel(await app.shot('app-notice.png'), 30, WINDOW.height - 30), NOTICE, 6), 60_000);
  return app;
}

// The terminal "bench" from the empty page, its prompt's block watched at the window's left.
export async function openBenchTerminal(app) {
  await openFirstTerminal(app, 'bench');
  await app.screen.watch(MARK, PROMPT_STRIP);
  await waitFor('the first prompt', () => app.screen.shows(), 60_000);
}

// "Close all tabs" follows the view toggle at the start of the top bar; the page is empty again
// once the New Terminal button shows.
export async function closeAll(app) {
  const file = await app.shot('close-all.png');
  const bar = await topBar(file, WINDOW.width);
  const controls = await marks(file, bar.centre, 0, 200, bar.rgb);
  const button = controls.find((cx) => cx > controls[0] + 24);
  await xdotool(app.x.display, 'mousemove', String(button + 3), String(bar.centre), 'click', '1');
  await park(app);
  await waitFor('the empty page', async () => findColour(await app.shot('empty.png'), ACCENT), 60_000);
  app.terminals = 0;
}

// The pointer waits outside both windows: over a web view, WebKitGTK under Xvfb stops running
// the page's scripts more often until the next input event (a stall, on either window alike).
export const park = (t) => xdotool(t.x.display, 'mousemove', '1350', '950');

// The "+" after the last tab: the rightmost mark on the tab bar, whose colour is read at the
// window's right edge (the tabs themselves may reach far across by then).
export async function openTerminal(app, name) {
  const file = await app.shot('tabs.png');
  const b = (await bands(file, WINDOW.width - 10, 200)).filter((band) => band.height > 10);
  const tabBar = b[2];
  const plus = (await marks(file, tabBar.centre, 0, WINDOW.width - 20, tabBar.rgb)).pop();
  await xdotool(app.x.display, 'mousemove', String(plus), String(tabBar.centre), 'click', '1');
  await waitFor('the New Terminal dialog', async () => findColour(await app.shot('tab-dialog.png'), ACCENT), 60_000);
  await xdotool(app.x.display, 'type', '--delay', '40', name);
  await xdotool(app.x.display, 'key', 'Return');
  await park(app);
  app.terminals += 1;
  // The dialog and its backdrop gone: the tab bar has its own colour again.
  await waitFor('the dialog to close', async () => near(await pixel(await app.shot('tabs.png'), WINDOW.width - 10, tabBar.centre), tabBar.rgb, 2), 60_000);
  await sleep(1500);
}

// The application's tmux lookup waits for this file (see PROFILE); until then its terminals are
// plain shells.
export const releaseTmux = (app) => writeFileSync(join(app.home, 'release'), '');
export const tmuxSessions = (app) => tmux(app.env, 'ls', '-F', '#{session_name}').split('\n').filter((n) => n.startsWith('quor-desktop-'));

// Ctrl+U first: a key typed to release a stall (see the probe) must not join the command.
export const type = async (t, text) => {
  await xdotool(t.x.display, 'key', 'ctrl+u');
  await xdotool(t.x.display, 'type', '--delay', '2', text);
};
export async function command(t, text) {
  await type(t, text);
  await xdotool(t.x.display, 'key', 'Return');
}
export async function promptBack(t) {
  await waitFor('the prompt', () => t.screen.shows(), 600_000, 20);
}

// Return to the prompt on screen for a command typed after `clear` (which takes the last
// prompt's mark away first).
export async function throughput(t, text) {
  await type(t, `clear; ${text}`);
  const taken = await t.screen.time('Return', 300_000);
  if (taken === Infinity) {
    await t.shot('stuck.png');
    throw new Error(`${t.name}: no prompt on screen 300 s after "${text}" (build/bench-artifacts/stuck.png)`);
  }
  await promptBack(t);
  if (VERBOSE) console.error(`${t.name}: ${text}: ${Math.round(taken)} ms`);
  return taken;
}

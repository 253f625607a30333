// A terminal under load, measured at the screen: the real window under Xvfb beside a bare
// WebKitGTK window running the same xterm.js with the same options, scrollback and flow-control
// watermarks (bench/screen/bare_terminal), each on a private display, trials interleaved. Keys go
// in through the X test extension and a colour mark is found by reading the screen's pixels
// (bench/screen/screen_probe): the prompt carries a magenta block, so "on screen" means the
// prompt after the payload has been drawn. Prints figures and ratios; asserts nothing.
//
//   node bench/terminal_load.mjs        after scripts/build
//   QUOR_BENCH_TRIES=20 QUOR_BENCH_RUNS=3 QUOR_BENCH_LINES=2000000 QUOR_BENCH_CAT_MB=50 node bench/terminal_load.mjs
//   QUOR_BENCH_RENDERERS=dom,webgl,canvas   also the bare window's throughput with each renderer
//   QUOR_BENCH_BARE_RENDERER=webgl          the bare window's renderer for the comparison (dom)
//   QUOR_BENCH_PARTS=throughput,ctrl-c,tmux,echo,memory   which parts to run (all)
//   QUOR_BENCH_VERBOSE=1                    each measurement, and memory by process
//
// Measured:
// - `seq 1 N` and `cat` of a file: Return to the prompt on screen (MB/s), the last screen saved;
// - Ctrl+C while `yes` floods: key to the prompt on screen, without and with tmux;
// - keystroke echo in one pane (a loop that paints a coloured block per key) while the other pane
//   floods, beside the same with the other pane idle;
// - memory (proportional set size) of every process of the application with 1 terminal and
//   with 8, beside the bare window's with one.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync, existsSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';

import {
  appEnv, bands, findColour, launch, mainWindow, makeHome, marks, near, pixel, root, screenshot, sleep, startXvfb, tmux,
  topBar, waitFor, xdotool,
} from '../tests/e2e/harness.mjs';

const TRIES = Number(process.env.QUOR_BENCH_TRIES ?? 20);
const RUNS = Number(process.env.QUOR_BENCH_RUNS ?? 3);
const LINES = Number(process.env.QUOR_BENCH_LINES ?? 2_000_000);
const CAT_MB = Number(process.env.QUOR_BENCH_CAT_MB ?? 50);
const RENDERERS = (process.env.QUOR_BENCH_RENDERERS ?? '').split(',').filter(Boolean);
const BARE_RENDERER = process.env.QUOR_BENCH_BARE_RENDERER ?? 'dom';
const PARTS = new Set((process.env.QUOR_BENCH_PARTS ?? 'throughput,ctrl-c,tmux,echo,memory').split(','));
const VERBOSE = Boolean(process.env.QUOR_BENCH_VERBOSE);
const ACCENT = [38, 254, 20];
const MARK = [192, 132, 252]; // the theme's magenta: the prompt's block
const NOTICE = [26, 26, 35]; // a notice's panel, in the window's bottom-left corner
const ECHO = { a: [96, 165, 250], b: [45, 212, 191] }; // blue and cyan blocks for the echo loop
const WINDOW = { width: 1200, height: 800 };
// The prompt's block is at the start of a line: watching a strip on the left (not the whole
// window) keeps the probe's captures small, so they don't take the X server from the windows.
const PROMPT_STRIP = [0, 0, 80, WINDOW.height];
const out = join(root, 'build', 'bench-artifacts');
const PROFILE =
  'export PS1="\\[\\e[45m\\]    \\[\\e[0m\\] $ "\n' +
  // The application's tmux lookup (a login shell that is not interactive) waits for "release", so
  // its first terminal takes its keys without a start line and stays a plain shell; terminals
  // opened once it has come back hand over to tmux as they start.
  'case $- in *i*) ;; *) while [ ! -e "$HOME/release" ]; do sleep 0.1; done ;; esac\n';
const BIG = '/tmp/quor-bench-cat.txt';
const STALL_MS = Number(process.env.QUOR_BENCH_STALL_MS ?? 1500);
const stalls = { count: 0, affected: 0, measured: 0 };

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const ms = (v) => (typeof v === 'number' ? `${Math.round(v)} ms` : String(v));
const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const median = (values) => percentile(values, 50);
const ratio = (a, b) => (a / b).toFixed(2);

// One screen probe per display, driven line by line.
function probe(display) {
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

// Proportional set size of a process and all its descendants, in MB.
function treeMemory(pid) {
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
  let kb = 0;
  let count = 0;
  const each = [];
  for (const stack = [pid]; stack.length; ) {
    const p = stack.pop();
    try {
      const pss = Number(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
      kb += pss;
      count += 1;
      each.push(`${readFileSync(`/proc/${p}/comm`, 'utf8').trim()} ${(pss / 1024).toFixed(0)}`);
    } catch {
      // gone meanwhile
    }
    stack.push(...(children.get(p) ?? []));
  }
  if (VERBOSE) console.error(`memory of ${pid}'s tree (MB): ${each.join(', ')}`);
  return { mb: kb / 1024, processes: count };
}

function seqBytes(n) {
  let total = 0;
  for (let digits = 1, low = 1; low <= n; digits++, low *= 10) total += (Math.min(n, low * 10 - 1) - low + 1) * (digits + 2);
  return total;
}

function writeBigFile() {
  const line = 'The quick brown fox jumps over the lazy dog 0123456789\n';
  const block = line.repeat(Math.floor((1 << 20) / line.length));
  const fd = openSync(BIG, 'w');
  // Whole lines only, so the last line on screen is a line of the file.
  let left = CAT_MB * 1_000_000 - ((CAT_MB * 1_000_000) % line.length);
  while (left > 0) {
    const piece = block.slice(0, Math.min(block.length, left));
    writeSync(fd, piece);
    left -= piece.length;
  }
  closeSync(fd);
}

// The application with one terminal, a plain shell: the tmux lookup waits (see PROFILE), so the
// terminal takes its first keys without a start line. The notice that says so goes before any
// measurement, since it stands over the prompt's strip.
async function startApplication() {
  const run = await launch((env) => writeFileSync(join(env.HOME, '.bash_profile'), PROFILE));
  const { x } = run;
  const win = await waitFor('the window', () => mainWindow(x.display).catch(() => null), 120_000);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const shot = (name) => screenshot(x.display, join(out, name));
  const app = { name: 'application', run, x, env: run.env, home: run.env.HOME, pid: run.app.child.pid, screen: probe(x.display), shot };
  await firstTerminal(app);
  await command(app, 'stty size > ~/size');
  await waitFor('the pane size', () => existsSync(join(app.home, 'size')), 60_000);
  await waitFor('the notice to go', async () => !near(await pixel(await shot('app-notice.png'), 30, WINDOW.height - 30), NOTICE, 6), 60_000);
  return app;
}

// The New Terminal button of the empty window, and a terminal named "bench" from its dialog.
async function firstTerminal(app) {
  const button = await waitFor('the New Terminal button', async () => findColour(await app.shot('app-empty.png'), ACCENT), 120_000);
  await xdotool(app.x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await app.shot('app-dialog.png'), button.x, button.y), ACCENT, 20), 60_000);
  await xdotool(app.x.display, 'type', '--delay', '40', 'bench');
  await xdotool(app.x.display, 'key', 'Return');
  await park(app);
  app.terminals = 1;
  await app.screen.watch(MARK, PROMPT_STRIP);
  await waitFor('the first prompt', () => app.screen.shows(), 60_000);
}

async function startBare(rows, cols, renderer = BARE_RENDERER) {
  const x = await startXvfb();
  const home = makeHome();
  writeFileSync(join(home.home, '.bash_profile'), PROFILE);
  const env = appEnv(x.display, home);
  const child = spawn(
    join(root, 'build', 'bench_bare_terminal'),
    [join(root, 'bench', 'screen', 'bare_terminal.html'), join(root, 'ui', 'node_modules', '@xterm'), String(rows), String(cols), renderer],
    { env, stdio: ['ignore', 'ignore', 'inherit'] },
  );
  await xdotool(x.display, 'mousemove', '1350', '950');
  const screen = probe(x.display);
  await screen.watch(MARK, PROMPT_STRIP);
  await waitFor('the bare window', () => screen.shows(), 60_000);
  const title = await xdotool(x.display, 'search', '--name', '^bare-terminal').then((id) => xdotool(x.display, 'getwindowname', id.split('\n')[0]));
  return {
    name: `bare window (${title.replace('bare-terminal ', '')})`, x, env, home: home.home, pid: child.pid, screen,
    shot: (name) => screenshot(x.display, join(out, name)),
    close: async () => {
      screen.close();
      child.kill();
      tmux(env, 'kill-server');
      x.stop();
      await home.remove();
    },
  };
}

// The pointer waits outside both windows: over a web view, WebKitGTK under Xvfb stops running
// the page's scripts more often until the next input event (a stall, on either window alike).
const park = (t) => xdotool(t.x.display, 'mousemove', '1350', '950');
// Ctrl+U first: a key typed to release a stall (see the probe) must not join the command.
const type = async (t, text) => {
  await xdotool(t.x.display, 'key', 'ctrl+u');
  await xdotool(t.x.display, 'type', '--delay', '2', text);
};
async function command(t, text) {
  await type(t, text);
  await xdotool(t.x.display, 'key', 'Return');
}
async function promptBack(t) {
  await waitFor('the prompt', () => t.screen.shows(), 600_000, 20);
}

// Return to the prompt on screen for a command typed after `clear` (which takes the last
// prompt's mark away first).
async function throughput(t, text) {
  await type(t, `clear; ${text}`);
  const taken = await t.screen.time('Return', 300_000);
  if (taken === Infinity) {
    await t.shot('stuck.png');
    throw new Error(`${t.name}: no prompt on screen 300 s after "${text}" (build/bench-artifacts/stuck.png)`);
  }
  await promptBack(t);
  if (VERBOSE) console.error(`${t.name}: ${text}: ${ms(taken)}`);
  return taken;
}

async function interrupt(t) {
  await command(t, 'yes');
  await sleep(1000);
  for (let i = 0; await t.screen.shows(); i++) {
    if (i === 3000) throw new Error(`${t.name}: the flood never covered the prompt`);
    if (i % 250 === 249) await t.screen.ask('key x'); // a stalled page (see park)
    await sleep(20);
  }
  const taken = await t.screen.time('ctrl+c', 30_000);
  await promptBack(t);
  if (VERBOSE) console.error(`${t.name}: Ctrl+C: ${ms(taken)}`);
  return taken;
}

function report(label, values, unit = 'ms') {
  if (unit === 'MB/s') return `${label}: median ${median(values).toFixed(2)} MB/s (${values.map((v) => v.toFixed(2)).join(', ')})`;
  return `${label}: p50 ${ms(percentile(values, 50))}, p99 ${ms(percentile(values, 99))}, max ${ms(Math.max(...values))}`;
}

// Both targets in turn, the order swapped every trial.
async function interleaved(targets, count, fn) {
  const results = targets.map(() => []);
  for (let i = 0; i < count; i++) {
    const order = i % 2 === 0 ? targets.map((_, k) => k) : targets.map((_, k) => targets.length - 1 - k);
    for (const k of order) results[k].push(await fn(targets[k], i));
  }
  return results;
}

async function throughputPair(app, bare) {
  const seqMb = seqBytes(LINES) / 1e6;
  const seqRuns = await interleaved([app, bare], RUNS, async (t) => seqMb / ((await throughput(t, `seq 1 ${LINES}`)) / 1000));
  await app.shot('app-seq.png');
  await bare.shot('bare-seq.png');
  const catRuns = await interleaved([app, bare], RUNS, async (t) => CAT_MB / ((await throughput(t, `cat ${BIG}`)) / 1000));
  await app.shot('app-cat.png');
  await bare.shot('bare-cat.png');
  return { seqRuns, catRuns, seqMb };
}

// The "+" after the last tab: the rightmost mark on the tab bar, whose colour is read at the
// window's right edge (the tabs themselves may reach far across by then).
async function openTerminal(app, name) {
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
const releaseTmux = (app) => writeFileSync(join(app.home, 'release'), '');
const tmuxSessions = (app) => tmux(app.env, 'ls', '-F', '#{session_name}').split('\n').filter((n) => n.startsWith('quor-desktop-'));

async function echo(app) {
  // The second pane, on the right, once it has handed over to tmux; the first (left) floods or idles.
  await openTerminal(app, 'echo');
  const session = await waitFor('the second pane in tmux', () => tmux(app.env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-echo')), 60_000);
  await waitFor('its client', () => tmux(app.env, 'list-clients', '-t', `=${session}`).trim() !== '', 60_000);
  await sleep(1000);
  const right = [WINDOW.width / 2 + 20, 120, WINDOW.width / 2 - 40, WINDOW.height - 160];
  await command(app, `while IFS= read -rsn1 k; do if [ "$k" = a ]; then printf '\\e[H\\e[2J\\e[44m        \\e[0m'; else printf '\\e[H\\e[2J\\e[46m        \\e[0m'; fi; done`);
  await sleep(500);
  const clickPane = async (px) => {
    await xdotool(app.x.display, 'mousemove', String(px), String(WINDOW.height / 2), 'click', '1');
    await park(app);
    await sleep(1000); // the pane takes the keyboard on its next frame, later under a flood
  };
  // Keys alternate across all blocks, so each one changes the block's colour.
  let keys = 0;
  const keyTimes = async (n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const key = keys++ % 2 === 0 ? 'a' : 'b';
      await app.screen.watch(ECHO[key], right);
      times.push(await app.screen.time(key, 30_000));
      await sleep(30);
    }
    return times;
  };
  const idle = [];
  const flooding = [];
  for (let block = 0; block < 4; block++) {
    const n = Math.ceil(TRIES / 2);
    if (block % 2 === 0) {
      idle.push(...(await keyTimes(n)));
    } else {
      await clickPane(WINDOW.width / 4);
      await command(app, 'yes');
      await sleep(1000);
      await clickPane((WINDOW.width * 3) / 4);
      flooding.push(...(await keyTimes(n)));
      await app.shot('app-echo-flood.png');
      await clickPane(WINDOW.width / 4);
      await xdotool(app.x.display, 'key', 'ctrl+c');
      await sleep(1000);
      await clickPane((WINDOW.width * 3) / 4);
    }
  }
  await app.screen.watch(MARK, PROMPT_STRIP);
  return { idle, flooding };
}

// A terminal hands over to tmux as it starts, once the lookup has come back; one that has taken
// input without it stays a plain shell. So the application's plain terminal is closed ("Close
// All", after the view toggle in the top bar) and a new one opened, of the same size, in tmux.
async function handOverToTmux(app, bare) {
  releaseTmux(app);
  const file = await app.shot('app-plain.png');
  const bar = await topBar(file, WINDOW.width);
  const controls = await marks(file, bar.centre, 0, 200, bar.rgb);
  const closeAll = controls.find((cx) => cx > controls[0] + 24);
  await xdotool(app.x.display, 'mousemove', String(closeAll + 3), String(bar.centre), 'click', '1');
  await firstTerminal(app);
  const session = await waitFor('the hand-over to tmux', () => tmuxSessions(app).find((n) => n.startsWith('quor-desktop-bench')), 120_000);
  await waitFor('a client attached', () => tmux(app.env, 'list-clients', '-t', `=${session}`).trim() !== '', 60_000);
  // The same start line for the bare window's shell.
  await command(bare, "exec tmux -f /dev/null set -g history-limit 50000 \\; new-session -A -s bare \\; set -g status off \\; set -g mouse off");
  await waitFor('the bare window in tmux', () => tmux(bare.env, 'list-clients').trim() !== '', 60_000);
  await sleep(2000);
  await promptBack(app);
  await promptBack(bare);
  app.inTmux = true;
}

const lines = [];
const say = (line) => {
  lines.push(line);
  console.log(line);
};

writeBigFile();
say(`load average at the start: ${load()} (the machine is shared; trials are interleaved)`);
const app = await startApplication();
let bare;
try {
  const [rows, cols] = readFileSync(join(app.home, 'size'), 'utf8').trim().split(' ').map(Number);
  say(`pane ${cols}x${rows}; bare window ${cols}x${rows}, same font, theme, scrollback (10000) and watermarks`);
  bare = await startBare(rows, cols);
  const appOne = treeMemory(app.pid);
  const bareOne = treeMemory(bare.pid);

  if (PARTS.has('throughput')) {
    const { seqRuns, catRuns, seqMb } = await throughputPair(app, bare);
    say(`\nthroughput to the screen (${RUNS} runs each; screenshots in build/bench-artifacts show the last line)`);
    say(`  ${report(`seq 1 ${LINES} (${seqMb.toFixed(1)} MB), application`, seqRuns[0], 'MB/s')}`);
    say(`  ${report(`seq 1 ${LINES} (${seqMb.toFixed(1)} MB), ${bare.name}`, seqRuns[1], 'MB/s')}`);
    say(`  ratio ${ratio(median(seqRuns[0]), median(seqRuns[1]))}x`);
    say(`  ${report(`cat ${CAT_MB} MB, application`, catRuns[0], 'MB/s')}`);
    say(`  ${report(`cat ${CAT_MB} MB, ${bare.name}`, catRuns[1], 'MB/s')}`);
    say(`  ratio ${ratio(median(catRuns[0]), median(catRuns[1]))}x`);
    say(`  load average: ${load()}`);
  }

  // Ctrl+C in both windows, interleaved, with the screen left in `shotName`.
  const interrupts = async (where, shotName) => {
    const [mine, theirs] = await interleaved([app, bare], TRIES, (t) => interrupt(t));
    await app.shot(shotName);
    say(`\nCtrl+C while yes floods, key to prompt on screen, ${where} (${TRIES} tries each)`);
    say(`  ${report('application', mine)}`);
    say(`  ${report(bare.name, theirs)}`);
    say(`  ratio p50 ${ratio(percentile(mine, 50), percentile(theirs, 50))}x, p99 ${ratio(percentile(mine, 99), percentile(theirs, 99))}x`);
    say(`  load average: ${load()}`);
  };
  if (PARTS.has('ctrl-c')) await interrupts('no tmux', 'app-ctrl-c.png');
  if (PARTS.has('tmux') || PARTS.has('echo')) await handOverToTmux(app, bare);
  if (PARTS.has('tmux')) await interrupts('in tmux', 'app-ctrl-c-tmux.png');

  if (PARTS.has('echo')) {
    const { idle, flooding } = await echo(app);
    say(`\nkeystroke echo in one pane (both panes in tmux), key to its block on screen (${idle.length} + ${flooding.length} keys)`);
    say(`  ${report('other pane idle', idle)}`);
    say(`  ${report('other pane flooding (yes)', flooding)}`);
    say(`  ratio p99 ${ratio(percentile(flooding, 99), percentile(idle, 99))}x`);
    say(`  load average: ${load()}`);
  }

  if (PARTS.has('memory')) {
    if (!app.inTmux) await handOverToTmux(app, bare);
    while (app.terminals < 8) await openTerminal(app, `more${app.terminals + 1}`);
    await waitFor('8 terminals in tmux', () => tmuxSessions(app).length >= 8, 120_000);
    await sleep(3000);
    await app.shot('app-eight.png');
    const appMemory = treeMemory(app.pid);
    const bareMemory = treeMemory(bare.pid);
    say(`\nmemory (PSS of every process in the tree)`);
    say(`  at the start: application with 1 terminal ${appOne.mb.toFixed(0)} MB, ${bare.name} ${bareOne.mb.toFixed(0)} MB (${ratio(appOne.mb, bareOne.mb)}x)`);
    say(`  application with 8 terminals: ${appMemory.mb.toFixed(0)} MB in ${appMemory.processes} processes`);
    say(`  ${bare.name} with 1: ${bareMemory.mb.toFixed(0)} MB in ${bareMemory.processes} processes`);
    say(`  ratio ${ratio(appMemory.mb, bareMemory.mb)}x`);
  }

  for (const renderer of RENDERERS) {
    const other = await startBare(rows, cols, renderer);
    try {
      const runs = await interleaved([other], RUNS, async (t) => seqMb / ((await throughput(t, `seq 1 ${LINES}`)) / 1000));
      await other.shot(`bare-${renderer}-seq.png`);
      await command(other, "clear; printf 'wide: \\xe4\\xb8\\xad\\xe6\\x96\\x87 emoji: \\xf0\\x9f\\x98\\x80\\xf0\\x9f\\x9a\\x80 \\e[7mreverse\\e[0m\\n'");
      await sleep(1000);
      await other.shot(`bare-${renderer}-glyphs.png`);
      say(`\n${report(`seq 1 ${LINES}, ${other.name}`, runs[0], 'MB/s')}`);
    } finally {
      await other.close();
    }
  }
  say(`\nstalls: ${stalls.affected} of ${stalls.measured} measurements saw the screen stop changing for ${STALL_MS} ms mid-way and went on after a typed key (${stalls.count} keys in all; the time includes the wait)`);
  say(`\nload average at the end: ${load()}`);
} finally {
  app.screen.close();
  await app.run.close();
  await bare?.close();
  writeFileSync(join(out, 'terminal_load.txt'), `${lines.join('\n')}\n`);
}

// A terminal under load, measured at the screen: the real window under Xvfb beside a bare
// WebKitGTK window running the same xterm.js with the same options, scrollback and flow-control
// watermarks (bench/screen/bare_terminal), each on a private display, trials interleaved. Keys go
// in through the X test extension and a colour mark is found by reading the screen's pixels
// (bench/screen/screen_probe): the prompt carries a magenta block, so "on screen" means the
// prompt after the payload has been drawn. Prints figures and ratios; asserts nothing.
//
//   node bench/terminal_load.mjs        after scripts/build
//   QUOR_BENCH_TRIES=20 QUOR_BENCH_RUNS=3 QUOR_BENCH_LINES=2000000 QUOR_BENCH_CAT_MB=50 node bench/terminal_load.mjs
//   QUOR_BENCH_RENDERERS=dom,webgl,canvas   also the bare window's throughput with each renderer, interleaved
//   QUOR_BENCH_BARE_RENDERER=webgl          the bare window's renderer for the comparison (dom)
//   force_gl_renderer='Stand-in GPU'        Mesa gives the GL a graphics card's name, so the
//                                           application's panes draw with WebGL, not the DOM renderer
//   QUOR_BENCH_PARTS=throughput,ctrl-c,tmux,echo,memory   which parts to run (all)
//   QUOR_BENCH_VERBOSE=1                    each measurement, and memory by process
//
// Measured:
// - `seq 1 N` and `cat` of a file: Return to the prompt on screen (MB/s), the last screen saved;
// - Ctrl+C while `yes` floods: key to the prompt on screen, without and with tmux; with tmux also
//   where the time goes (key to the shell's prompt, prompt to the screen, and how often tmux fell
//   behind its terminal and redrew on its timer), the application beside the bare window;
// - keystroke echo in one pane (a loop that paints a coloured block per key) while the other pane
//   floods, beside the same with the other pane idle;
// - memory (proportional set size) of every process of the application with 1 terminal and
//   with 8, beside the bare window's with one.
import { spawn } from 'node:child_process';
import { appendFileSync, readFileSync, rmSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';

import { appEnv, makeHome, root, screenshot, sleep, startXvfb, tmux, waitFor, xdotool } from '../tests/e2e/harness.mjs';
import {
  MARK, PROFILE, PROMPT_STRIP, STALL_MS, WINDOW, closeAll, command, cpuLine, cpuShares, openBenchTerminal, openTerminal, out, park, probe,
  promptBack, releaseTmux, startApplication, stalls, throughput, tmuxSessions, treeMemory,
} from './window.mjs';

const TRIES = Number(process.env.QUOR_BENCH_TRIES ?? 20);
const RUNS = Number(process.env.QUOR_BENCH_RUNS ?? 3);
const LINES = Number(process.env.QUOR_BENCH_LINES ?? 2_000_000);
const CAT_MB = Number(process.env.QUOR_BENCH_CAT_MB ?? 50);
const RENDERERS = (process.env.QUOR_BENCH_RENDERERS ?? '').split(',').filter(Boolean);
const BARE_RENDERER = process.env.QUOR_BENCH_BARE_RENDERER ?? 'dom';
const PARTS = new Set((process.env.QUOR_BENCH_PARTS ?? 'throughput,ctrl-c,tmux,echo,memory').split(','));
const VERBOSE = Boolean(process.env.QUOR_BENCH_VERBOSE);
const ECHO = { a: [96, 165, 250], b: [45, 212, 191] }; // blue and cyan blocks for the echo loop
const BIG = `/tmp/quor-bench-cat-${process.pid}.txt`; // one a run, so two runs can go side by side

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const ms = (v) => (typeof v === 'number' ? `${Math.round(v)} ms` : String(v));
const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const median = (values) => percentile(values, 50);
const ratio = (a, b) => (a / b).toFixed(2);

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

// Where a Ctrl+C's time goes in tmux: the shell in tmux's pane notes when it prints its prompt
// (PROMPT_FILE, no process started for it), which splits key -> prompt on screen into the way in
// (the key through the window and tmux to the shell, and `yes` ending) and the way out (tmux's
// redraw through the pseudo-terminal and the window to the screen); tmux's count of the output it
// dropped because its terminal fell behind (it then redraws only on a timer, every 100 ms) tells
// whether the way out waited for that.
const PROMPT_FILE = '.bench-prompt-at';
const promptAt = (t) => Number(readFileSync(join(t.home, PROMPT_FILE), 'utf8').trim()) * 1000;
const dropped = (t) =>
  tmux(t.env, 'list-clients', '-F', '#{client_discarded}').split('\n').filter(Boolean).reduce((sum, n) => sum + Number(n), 0);

async function interrupt(t) {
  const droppedBefore = t.inTmux ? dropped(t) : 0;
  await command(t, 'yes');
  await sleep(1000);
  for (let i = 0; await t.screen.shows(); i++) {
    if (i === 3000) throw new Error(`${t.name}: the flood never covered the prompt`);
    if (i % 250 === 249) await t.screen.ask('key x'); // a stalled page (see park)
    await sleep(20);
  }
  const taken = await t.screen.time('ctrl+c', 30_000);
  const keyAt = Date.now() - taken;
  await promptBack(t);
  if (t.inTmux) {
    const shell = promptAt(t);
    t.split.push({ wayIn: shell - keyAt, wayOut: keyAt + taken - shell, fellBehind: dropped(t) > droppedBefore });
  }
  if (VERBOSE) console.error(`${t.name}: Ctrl+C: ${ms(taken)}`);
  return taken;
}

// Where the CPU goes while `yes` floods, averaged over a few floods of each window in turn.
async function floodCpu(targets, floods = 3) {
  const sums = targets.map(() => ({}));
  for (let i = 0; i < floods; i++) {
    for (const [k, t] of targets.entries()) {
      await command(t, 'yes');
      await sleep(1000);
      const share = await cpuShares(t, 3000);
      for (const [name, v] of Object.entries(share)) sums[k][name] = (sums[k][name] ?? 0) + v / floods;
      await xdotool(t.x.display, 'key', 'ctrl+c');
      await promptBack(t);
    }
  }
  return sums;
}

function breakdown(t) {
  const wayIn = t.split.map((s) => s.wayIn);
  const wayOut = t.split.map((s) => s.wayOut);
  const behind = t.split.filter((s) => s.fellBehind).length;
  return (
    `${t.name}: key -> shell's prompt p50 ${ms(median(wayIn))}, prompt -> screen p50 ${ms(median(wayOut))}` +
    ` (p99 ${ms(percentile(wayOut, 99))}); tmux fell behind and redrew on its timer in ${behind} of ${t.split.length}`
  );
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
// input without it stays a plain shell. So the application's plain terminal is closed and a new
// one opened, of the same size, in tmux.
async function handOverToTmux(app, bare) {
  // The shells tmux starts are login shells: they read the profile, and note their prompts.
  for (const t of [app, bare]) {
    appendFileSync(join(t.home, '.bash_profile'), `PROMPT_COMMAND='echo $EPOCHREALTIME > ~/${PROMPT_FILE}'\n`);
    t.split = [];
  }
  releaseTmux(app);
  await closeAll(app);
  await openBenchTerminal(app);
  const session = await waitFor('the hand-over to tmux', () => tmuxSessions(app).find((n) => n.startsWith('quor-desktop-bench')), 120_000);
  await waitFor('a client attached', () => tmux(app.env, 'list-clients', '-t', `=${session}`).trim() !== '', 60_000);
  // The same start line for the bare window's shell.
  await command(bare, "exec tmux -f /dev/null set -g history-limit 50000 \\; new-session -A -s bare \\; set -g status off \\; set -g mouse off");
  await waitFor('the bare window in tmux', () => tmux(bare.env, 'list-clients').trim() !== '', 60_000);
  await sleep(2000);
  await promptBack(app);
  await promptBack(bare);
  app.inTmux = true;
  bare.inTmux = true;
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
    if (app.inTmux) for (const t of [app, bare]) say(`  where it goes, ${breakdown(t)}`);
    const cpu = await floodCpu([app, bare]);
    for (const [k, t] of [app, bare].entries()) say(`  CPU while yes floods (of one core), ${t.name}: ${cpuLine(cpu[k])}`);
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

  // Every renderer's bare window at once, trials interleaved, so the load on the machine falls on
  // all alike.
  const others = [];
  try {
    for (const renderer of RENDERERS) others.push(await startBare(rows, cols, renderer));
    const seqMb = seqBytes(LINES) / 1e6;
    const runs = await interleaved(others, RUNS, async (t) => seqMb / ((await throughput(t, `seq 1 ${LINES}`)) / 1000));
    for (const [k, other] of others.entries()) {
      await other.shot(`bare-${RENDERERS[k]}-seq.png`);
      await command(other, "clear; printf 'wide: \\xe4\\xb8\\xad\\xe6\\x96\\x87 emoji: \\xf0\\x9f\\x98\\x80\\xf0\\x9f\\x9a\\x80 \\e[7mreverse\\e[0m\\n'");
      await sleep(1000);
      await other.shot(`bare-${RENDERERS[k]}-glyphs.png`);
      say(`${k === 0 ? '\n' : ''}${report(`seq 1 ${LINES}, bare window, ${RENDERERS[k]} renderer`, runs[k], 'MB/s')}`);
    }
  } finally {
    for (const other of others) await other.close();
  }
  say(`\nstalls: ${stalls.affected} of ${stalls.measured} measurements saw the screen stop changing for ${STALL_MS} ms mid-way and went on after a typed key (${stalls.count} keys in all; the time includes the wait)`);
  say(`\nload average at the end: ${load()}`);
} finally {
  app.screen.close();
  await app.run.close();
  await bare?.close();
  rmSync(BIG, { force: true });
  writeFileSync(join(out, 'terminal_load.txt'), `${lines.join('\n')}\n`);
}

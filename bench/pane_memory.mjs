// Memory the window gives back when its terminals close. Cycles in the real window under Xvfb, as
// a heavy user works: terminals opened side by side (the first from the New Terminal button, the
// rest from the tab bar's "+"), each handed over to tmux, `seq 1 N` run in each until its end is
// on screen, then Close All. After each cycle and an idle spell, the proportional set size
// (PSS, /proc/<pid>/smaps_rollup) of the application's processes and of its web process alone,
// beside the first cycle's. Prints figures; asserts nothing.
//
//   node bench/pane_memory.mjs        after scripts/build
//   QUOR_BENCH_CYCLES=5 QUOR_BENCH_PANES=20 QUOR_BENCH_LINES=200000 QUOR_BENCH_IDLE_S=20 node bench/pane_memory.mjs
//   QUOR_BENCH_VERBOSE=1              memory by process
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { findColour, sleep, tmux, waitFor } from '../tests/e2e/harness.mjs';
import {
  ACCENT, MARK, WINDOW, closeAll, command, openFirstTerminal, openTerminal, out, startWindow, tmuxSessions, treeMemory,
} from './window.mjs';

const CYCLES = Number(process.env.QUOR_BENCH_CYCLES ?? 5);
const PANES = Number(process.env.QUOR_BENCH_PANES ?? 20);
const LINES = Number(process.env.QUOR_BENCH_LINES ?? 200_000);
const IDLE_MS = Number(process.env.QUOR_BENCH_IDLE_S ?? 20) * 1000;
const DONE = [45, 212, 191]; // the theme's cyan

const clients = (app, session) => tmux(app.env, 'list-clients', '-t', `=${session}`).trim();

// The newest pane is the rightmost of `count` side by side; its prompt's block is at its left edge.
const newestPaneStrip = (count) => {
  const width = WINDOW.width / count;
  return [Math.floor(width * (count - 1)), 0, Math.min(80, Math.floor(width)), WINDOW.height];
};

async function openAndRun(app, cycle, k) {
  const name = `c${cycle}p${k}`;
  if (k === 1) await openFirstTerminal(app, name);
  else await openTerminal(app, name);
  const session = await waitFor(`${name} in tmux`, () => tmuxSessions(app).find((n) => n.startsWith(`quor-desktop-${name}-`)), 60_000);
  await waitFor(`a client on ${session}`, () => clients(app, session) !== '', 60_000);
  await app.screen.watch(MARK, newestPaneStrip(k));
  await waitFor(`the prompt of ${name}`, () => app.screen.shows(), 60_000);
  // tmux may draw the screen after the output at once, with no frame between the prompts, so the
  // end of the output is a block of a colour of its own.
  await app.screen.watch(DONE, newestPaneStrip(k));
  await command(app, `seq 1 ${LINES}; printf '\\e[46m    \\e[0m\\n'`);
  await waitFor(`the end of seq in ${name}`, () => app.screen.shows(), 300_000, 20);
}

// Close All, and every tmux client gone with its pane.
async function closeAllPanes(app) {
  await closeAll(app);
  await waitFor('every client to detach', () => tmuxSessions(app).every((s) => clients(app, s) === ''), 60_000);
}

const lines = [];
const say = (line) => {
  lines.push(line);
  console.log(line);
};
const mb = (v) => `${v.toFixed(0)} MB`;
const signed = (v) => `${v >= 0 ? '+' : ''}${v.toFixed(0)} MB`;

// Terminals hand over to tmux from the first one on.
const app = await startWindow((env) => writeFileSync(join(env.HOME, 'release'), ''));
try {
  await waitFor('the empty page', async () => findColour(await app.shot('pane-memory-empty.png'), ACCENT), 120_000);
  await sleep(IDLE_MS);
  const start = treeMemory(app.pid);
  say(`memory after closing all terminals (PSS: the application's processes; in brackets its web process), ${PANES} terminals a cycle, seq 1 ${LINES} in each, ${IDLE_MS / 1000} s idle before each reading`);
  say(`  start, no terminal: ${mb(start.mb)} (${mb(start.web)})`);
  let first;
  for (let cycle = 1; cycle <= CYCLES; cycle++) {
    for (let k = 1; k <= PANES; k++) await openAndRun(app, cycle, k);
    const open = treeMemory(app.pid);
    await closeAllPanes(app);
    await sleep(IDLE_MS);
    const now = treeMemory(app.pid);
    first ??= now;
    say(
      `  cycle ${cycle}: ${mb(now.mb)} (${mb(now.web)}), ${signed(now.mb - first.mb)} (${signed(now.web - first.web)}) beside cycle 1;` +
        ` ${mb(open.mb)} with ${PANES} open`,
    );
  }
} finally {
  app.screen.close();
  await app.run.close();
  writeFileSync(join(out, 'pane_memory.txt'), `${lines.join('\n')}\n`);
}

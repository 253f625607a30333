// One Ctrl+C in a new terminal's first moments. In the real window under Xvfb, a login profile
// that hangs (outside tmux only); a terminal is created from the New Terminal dialog, and one
// Ctrl+C is pressed a set delay after the Return that creates it. The press counts as
// interrupted once the hang is gone and the terminal's tmux session exists (the start line went
// out after the profile); as hung when that has not happened HANG_S after it (a second press then
// frees the terminal for the next round). Every few terminals the tabs are closed again. Optional
// load: busy loops beside the application (run the whole under `taskset -c 0,1` for two cores).
// Prints figures; asserts nothing.
//
//   node bench/early_interrupt.mjs        after scripts/build
//   QUOR_BENCH_PRESSES=10 QUOR_BENCH_DELAYS=50,100,150 QUOR_BENCH_LOAD=4 node bench/early_interrupt.mjs
//   QUOR_BINARY=/path/to/quorvantis        another build, say the one before a change
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  bands, findColour, launch, mainWindow, marks, near, pixel, processesOf, screenshot, sleep, tmux, waitFor, xdotool,
} from '../tests/e2e/harness.mjs';
import { ACCENT, WINDOW, closeAll, out, park } from './window.mjs';

const PRESSES = Number(process.env.QUOR_BENCH_PRESSES ?? 10);
const DELAYS = (process.env.QUOR_BENCH_DELAYS ?? '50,100,150').split(',').map(Number);
const LOAD = Number(process.env.QUOR_BENCH_LOAD ?? 0);
const HANG_S = Number(process.env.QUOR_BENCH_HANG_S ?? 15);
const TABS = 6;

const click = (app, p) => xdotool(app.x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');

// Opens the New Terminal dialog (the empty page's button, else the tab bar's "+"), types `name`,
// and presses Return, then Ctrl+C `ms` later.
async function createAndPress(app, name, ms) {
  if (app.terminals === 0) {
    await click(app, await waitFor('the New Terminal button', async () => findColour(await app.shot('early-empty.png'), ACCENT), 120_000));
  } else {
    // Once the last dialog has faded out, the "+" shows on the tab bar.
    const plus = await waitFor('the tab bar\'s "+"', async () => {
      const file = await app.shot('early-tabs.png');
      const tabBar = (await bands(file, WINDOW.width - 10, 200)).filter((b) => b.height > 10)[2];
      const x = tabBar && (await marks(file, tabBar.centre, 0, WINDOW.width - 20, tabBar.rgb)).pop();
      return x && { x, y: tabBar.centre };
    }, 60_000);
    await click(app, plus);
  }
  app.terminals += 1;
  // The dialog's dimmed layer over the terminal area.
  await waitFor('the New Terminal dialog', async () => near(await pixel(await app.shot('early-dialog.png'), 200, 600), [4, 4, 6], 3), 60_000);
  await xdotool(app.x.display, 'type', '--delay', '40', name);
  await xdotool(app.x.display, 'key', 'Return');
  await sleep(ms);
  await xdotool(app.x.display, 'key', 'ctrl+c');
}

const busy = Array.from({ length: LOAD }, () => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
const run = await launch();
const win = await mainWindow(run.x.display);
await xdotool(run.x.display, 'windowfocus', '--sync', win);
const app = { run, x: run.x, env: run.env, home: run.home.home, terminals: 0, shot: (f) => screenshot(run.x.display, join(out, f)) };
const results = new Map(DELAYS.map((ms) => [ms, { interrupted: 0, hung: 0 }]));
let n = 0;
try {
  for (let round = 0; round < PRESSES; round += 1) {
    for (const ms of DELAYS) {
      n += 1;
      const name = `e${ms}x${round}`;
      const hang = `sleep ${1000 + n}`;
      writeFileSync(join(app.home, '.bash_profile'), `export PS1="$ "\ncase $- in *i*) [ -n "$TMUX" ] || ${hang} ;; esac\n`);
      if (app.terminals >= TABS) await closeAll(app);
      await createAndPress(app, name, ms);
      await park(app);
      const done = () =>
        !processesOf(app.home).some((p) => p.cmd === hang) &&
        tmux(app.env, 'ls', '-F', '#{session_name}').split('\n').some((s) => s.startsWith(`quor-desktop-${name}-`));
      const interrupted = await waitFor('the hang to end in tmux', done, HANG_S * 1000, 50).then(() => true, () => false);
      results.get(ms)[interrupted ? 'interrupted' : 'hung'] += 1;
      if (!interrupted) {
        await app.shot(`early-hung-${name}.png`);
        const left = processesOf(app.home).map((p) => p.cmd);
        console.error(`${name}: hung with ${JSON.stringify(left)}, sessions ${tmux(app.env, 'ls', '-F', '#{session_name}').split('\n').join(' ')}`);
        await xdotool(app.x.display, 'key', 'ctrl+c');
        await waitFor('the second press to end the hang', done, 30_000, 50).catch(() => console.error(`${name}: still hung`));
      }
      console.error(`${name}: ${interrupted ? 'interrupted' : 'hung'}`);
    }
  }
} finally {
  busy.forEach((b) => b.kill('SIGKILL'));
  await app.run.close();
}

console.log(`one Ctrl+C after Create, a profile that hangs (${process.env.QUOR_BINARY ?? 'build/quorvantis'}, ${LOAD} busy loops)`);
let all = 0;
let good = 0;
for (const [ms, r] of results) {
  const total = r.interrupted + r.hung;
  all += total;
  good += r.interrupted;
  console.log(`  ${String(ms).padStart(4)} ms: interrupted ${r.interrupted}/${total}, hung ${r.hung}`);
}
console.log(`  all:     interrupted ${good}/${all} (${((100 * good) / Math.max(all, 1)).toFixed(0)} %)`);

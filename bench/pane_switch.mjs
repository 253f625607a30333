// Memory of switching terminals. In the real window under Xvfb, three terminals side by side, each
// handed over to tmux with a screen of output: clicks move the keyboard from pane to pane, then, in
// the tabbed view (once each tab has been shown at the whole width), clicks on the tabs switch
// among them; each switch is waited for (the tab it selects shows the accent colour). The baseline
// for each is as many clicks that switch nothing (on the pane, then the tab, already in use).
// After each stretch, the lowest over an idle spell of the proportional set size (PSS,
// /proc/<pid>/smaps_rollup) of the web process and, in brackets, of all the application's
// processes. Two windows, one after the other: the GL as it is (the window chooses its renderer
// for this machine), and the GL given a graphics card's name (Mesa's force_gl_renderer), so the
// window chooses WebGL. Prints figures; asserts nothing.
//
//   node bench/pane_switch.mjs        after scripts/build
//   QUOR_BENCH_SWITCHES=200 QUOR_BENCH_IDLE_S=20 node bench/pane_switch.mjs
//   QUOR_BENCH_GL=as-is,card          which runs (both)
//   QUOR_BINARY=/path/to/quorvantis   another build, say the one before a change
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { bands, findColourIn, marks, sleep, tmux, topBar, waitFor, xdotool } from '../tests/e2e/harness.mjs';
import {
  ACCENT, MARK, WINDOW, command, openFirstTerminal, openTerminal, out, startWindow, tmuxSessions, treeMemory,
} from './window.mjs';

const SWITCHES = Number(process.env.QUOR_BENCH_SWITCHES ?? 200);
const IDLE_MS = Number(process.env.QUOR_BENCH_IDLE_S ?? 20) * 1000;
const RUNS = (process.env.QUOR_BENCH_GL ?? 'as-is,card').split(',').filter(Boolean);
const CARD = 'Stand-in GPU';
const PANES = 3;
// Readings within the switches, besides the last.
const MARKS = [150].filter((n) => n < SWITCHES);

const lines = [];
const say = (line) => {
  lines.push(line);
  console.log(line);
};
const signed = (v) => `${v >= 0 ? '+' : ''}${v.toFixed(0)} MB`;
// The lowest of the readings taken once a second over an idle spell: garbage the page has made
// but not yet collected comes and goes, what it keeps is in every reading.
async function reading(app) {
  let low;
  for (const end = Date.now() + IDLE_MS; Date.now() < end; ) {
    await sleep(1000);
    const now = treeMemory(app.pid);
    if (!low || now.web < low.web) low = now;
  }
  return low;
}

const clients = (app, session) => tmux(app.env, 'list-clients', '-t', `=${session}`).trim();
const paneCentre = (k) => [Math.floor((WINDOW.width / PANES) * (k + 0.5)), Math.floor(WINDOW.height * 0.6)];

// A click at (x, y), the pointer parked outside the window again at once.
const clickAt = (app, [x, y]) => xdotool(app.x.display, 'mousemove', String(x), String(y), 'click', '1', 'mousemove', '1350', '950');

async function openPanes(app) {
  for (let k = 1; k <= PANES; k++) {
    const name = `s${k}`;
    if (k === 1) await openFirstTerminal(app, name);
    else await openTerminal(app, name);
    const session = await waitFor(`${name} in tmux`, () => tmuxSessions(app).find((n) => n.startsWith(`quor-desktop-${name}-`)), 60_000);
    await waitFor(`a client on ${session}`, () => clients(app, session) !== '', 60_000);
    const left = Math.floor((WINDOW.width / k) * (k - 1));
    await app.screen.watch(MARK, [left, 0, 80, WINDOW.height]);
    await waitFor(`the prompt of ${name}`, () => app.screen.shows(), 60_000);
    await command(app, 'seq 1 2000');
  }
}

// Where each pane's tab is: the accent-coloured label of the selected tab, the last pane's at first
// (the newest terminal is the active one), each other pane's once a click on the pane selects it.
async function findTabs(app) {
  const file = await app.shot('switch-tabs.png');
  const strip = (await bands(file, WINDOW.width - 10, 200)).filter((b) => b.height > 10)[2];
  const selected = async () =>
    findColourIn(await app.shot('switch-tabs.png'), ACCENT, { x0: 0, y0: strip.start, w: WINDOW.width - 60, h: strip.height });
  const newest = await waitFor('the newest tab', selected, 60_000);
  const found = [];
  for (let k = 0; k < PANES - 1; k++) {
    await clickAt(app, paneCentre(k));
    const after = found.at(-1)?.x ?? 0;
    found.push(await waitFor(`the tab of pane ${k + 1}`, async () => {
      const at = await selected();
      return at && at.x > after + 20 && at.x < newest.x - 20 ? at : null;
    }, 60_000));
  }
  await clickAt(app, paneCentre(PANES - 1));
  await waitFor('the newest tab again', async () => (await selected())?.x === newest.x, 60_000);
  return [...found, newest].map((at) => ({ ...at, region: [at.x - 20, strip.start, 40, strip.height] }));
}

// `count` clicks, the i-th on the pane (or tab) of pane(i) as `at` places it, each waited for until
// that pane's tab is the one selected.
async function clicks(app, tabs, count, pane, at) {
  for (let i = 0; i < count; i++) {
    const k = pane(i);
    await clickAt(app, at(k));
    await app.screen.watch(ACCENT, tabs[k].region);
    await waitFor(`the tab of pane ${k + 1} selected`, () => app.screen.shows(), 60_000, 10);
  }
}

// Switches from pane `from` to the next, and on round, in stretches up to each of MARKS and
// SWITCHES, with a reading after each.
async function switches(app, tabs, from, at) {
  const readings = [];
  let done = 0;
  for (const upTo of [...MARKS, SWITCHES]) {
    await clicks(app, tabs, upTo - done, (i) => (from + 1 + done + i) % PANES, at);
    done = upTo;
    readings.push({ after: upTo, ...(await reading(app)) });
  }
  return readings;
}

async function run(gl) {
  const app = await startWindow((env) => {
    env.QUOR_CONSOLE = '1';
    if (gl === 'card') env.force_gl_renderer = CARD;
    writeFileSync(join(env.HOME, 'release'), '');
  });
  try {
    await openPanes(app);
    const tabs = await findTabs(app);
    const choice = app.run.app.stderr.match(/Terminals draw with [^\n]*/)?.[0] ?? 'no renderer choice printed (a build that does not say)';
    say(`${gl === 'card' ? `the GL named "${CARD}"` : 'the GL as it is'}: ${choice}`);
    const show = (what, from, to) => say(`  ${what}: ${signed(to.web - from.web)} (${signed(to.mb - from.mb)})`);

    // The keyboard is in the last pane.
    const start = await reading(app);
    say(`  start, ${PANES} terminals side by side: ${start.web.toFixed(0)} MB (${start.mb.toFixed(0)} MB)`);
    await clicks(app, tabs, SWITCHES, () => PANES - 1, paneCentre);
    const still = await reading(app);
    show(`${SWITCHES} clicks on the pane in use`, start, still);
    for (const r of await switches(app, tabs, PANES - 1, paneCentre)) show(`${r.after} focus switches`, still, r);

    // The tabbed view: the toggle is the top bar's first control.
    const file = await app.shot('switch-view.png');
    const bar = await topBar(file, WINDOW.width);
    const toggle = (await marks(file, bar.centre, 0, 200, bar.rgb))[0];
    await clickAt(app, [toggle + 3, bar.centre]);
    await app.screen.watch(MARK, [Math.floor(WINDOW.width / PANES), 0, 80, WINDOW.height]);
    await waitFor('the tabbed view', async () => !(await app.screen.shows()), 60_000);
    const onTab = (k) => [tabs[k].x, tabs[k].y];
    const last = (PANES - 1 + SWITCHES) % PANES;
    const split = await reading(app);
    // Each pane shown once at the whole width, which it is drawn at from then on.
    await clicks(app, tabs, PANES, (i) => (last + 1 + i) % PANES, onTab);
    const tabbed = await reading(app);
    show(`the tabbed view, each tab shown once`, split, tabbed);
    await clicks(app, tabs, SWITCHES, () => last, onTab);
    const stillTabbed = await reading(app);
    show(`${SWITCHES} clicks on the tab in use`, tabbed, stillTabbed);
    for (const r of await switches(app, tabs, last, onTab)) show(`${r.after} tab switches`, stillTabbed, r);
    await app.shot(`switch-${gl}-end.png`);
  } finally {
    app.screen.close();
    await app.run.close();
  }
}

say(
  `memory of the web process (PSS; in brackets all the application's processes) over clicks between ${PANES} terminals in tmux,` +
    ` the lowest of each ${IDLE_MS / 1000} s idle spell`,
);
try {
  for (const gl of RUNS) await run(gl);
} finally {
  writeFileSync(join(out, 'pane_switch.txt'), `${lines.join('\n')}\n`);
}

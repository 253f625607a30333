// A terminal whose login shell is slow, hangs or says nothing as it starts: Ctrl+C interrupts it
// as in any terminal, what is typed meanwhile runs in the terminal's tmux session, and a shell
// that never prints still gets its keys.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { ACCENT, artifacts, bands, findColour, launch, mainWindow, marks, near, pixel, screenshot, sleep, tmux, waitFor, xdotool } from './harness.mjs';

const WINDOW = { width: 1200, height: 800 };
const PROMPT = 'export PS1="$ "\n';

let run, x, env, home;
let terminals = 0;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');
const sessions = () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').filter(Boolean);
const paneText = (session) => tmux(env, 'capture-pane', '-p', '-J', '-t', `=${session}:`);
const profile = (text) => writeFileSync(join(home, '.bash_profile'), PROMPT + text);
// Whether the dialog's dimmed layer lies over the terminal area.
const dimmed = async (file) => near(await pixel(file, 200, 600), [4, 4, 6], 3);

/**
 * Opens a terminal named `name` from the New Terminal dialog and runs `act` the moment Return
 * has created it; answers the name tmux would give its session's prefix.
 */
async function create(name, act) {
  const file = await shot(`interrupt-${name}-before.png`);
  if (terminals === 0) {
    await click(await findColour(file, ACCENT));
  } else {
    // The "+" that ends the tab bar, whose colour is read at the window's right edge: the tabs
    // reach far across by the last test.
    const tabBar = (await bands(file, WINDOW.width - 10, 200)).filter((b) => b.height > 10)[2];
    const plus = (await marks(file, tabBar.centre, 0, WINDOW.width - 20, tabBar.rgb)).pop();
    await click({ x: plus, y: tabBar.centre });
  }
  terminals += 1;
  await waitFor('the New Terminal dialog', async () => dimmed(await shot(`interrupt-${name}-dialog.png`)));
  await xdotool(x.display, 'type', '--delay', '40', name);
  await xdotool(x.display, 'key', 'Return');
  await act();
  return `quor-desktop-${name}-`;
}

const sessionOf = (prefix) => waitFor(`the tmux session ${prefix}…`, () => sessions().find((n) => n.startsWith(prefix)), 30000);
const typeLine = (line) => xdotool(x.display, 'type', '--delay', '12', `${line}\n`);

before(async () => {
  run = await launch();
  ({ x, env } = run);
  home = run.home.home;
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  await waitFor('the New Terminal button', async () => findColour(await shot('interrupt-empty.png'), ACCENT));
});

after(() => run?.close());

// The shell that tmux then starts in the session is a login shell too, and reads the same
// profile: one that hangs there as well needs its own Ctrl+C, inside tmux. This one hangs only
// outside tmux, so the test sees the command typed after the first Ctrl+C run in the session.
test('a login profile that hangs is interrupted by Ctrl+C, and the command typed next runs in tmux', async () => {
  profile('case $- in *i*) [ -n "$TMUX" ] || sleep 600 ;; esac\n');
  const prefix = await create('hung', async () => {
    await sleep(2000);
    await xdotool(x.display, 'key', 'ctrl+c');
    await typeLine('touch ~/ok');
  });
  const session = await sessionOf(prefix);
  await waitFor('the command to run inside tmux', () => /\$ touch ~\/ok$/m.test(paneText(session)));
  assert.ok(existsSync(join(home, 'ok')));
  await shot('interrupt-hung.png');
});

test('keys typed half a second into a five-second login profile run in tmux', async () => {
  profile('[ -n "$TMUX" ] || sleep 5\n');
  const prefix = await create('slow', async () => {
    await sleep(500);
    await typeLine('echo after-five');
  });
  const session = await sessionOf(prefix);
  await waitFor('the command to run inside tmux', () => /\$ echo after-five\nafter-five$/m.test(paneText(session)), 30000);
  await shot('interrupt-slow.png');
});

// Ctrl+C may come while the start line is on its way to the shell, or tmux is starting; it must
// neither cut the line nor end the client.
for (const ms of [0, 300, 600]) {
  test(`Ctrl+C ${ms} ms after Create, then a command: it runs in tmux`, async () => {
    profile('');
    const prefix = await create(`quick${ms}`, async () => {
      await sleep(ms);
      await xdotool(x.display, 'key', 'ctrl+c');
      await typeLine(`echo after-ctrl-c-${ms}`);
    });
    const session = await sessionOf(prefix);
    await waitFor('the command to run inside tmux', () =>
      new RegExp(`\\$ echo after-ctrl-c-${ms}\\nafter-ctrl-c-${ms}$`, 'm').test(paneText(session)),
    );
    await shot(`interrupt-quick${ms}.png`);
  });
}

// bash with an empty prompt and no bracketed paste prints nothing before it reads: no first
// output ever comes to type the start line after.
test('a shell that prints nothing gets its keys, outside tmux, and the user is told', async () => {
  profile("PS1=''\nunset PROMPT_COMMAND\nbind 'set enable-bracketed-paste off'\n");
  const before = new Set(sessions());
  await create('silent', async () => {
    await sleep(500);
    await typeLine('touch ~/silent-ok');
  });
  await waitFor('the command to run', () => existsSync(join(home, 'silent-ok')), 30000);
  // The notice stands in the bottom-left corner, on the menus' colour.
  await waitFor('the notice', async () => near(await pixel(await shot('interrupt-silent.png'), 30, WINDOW.height - 30), [26, 26, 35], 6));
  assert.deepEqual(sessions().filter((n) => !before.has(n)), []);
});

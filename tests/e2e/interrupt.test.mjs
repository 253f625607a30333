// A terminal whose login shell is slow, hangs or says nothing as it starts: Ctrl+C interrupts it
// as in any terminal, what is typed meanwhile runs in the terminal's tmux session, and a shell
// that never prints still gets its keys.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  ACCENT, artifacts, bands, findColour, launch, mainWindow, marks, near, pixel, processesOf, screenshot, sleep, tmux, waitFor, xdotool,
} from './harness.mjs';

const WINDOW = { width: 1200, height: 800 };
const PROMPT = 'export PS1="$ "\n';

let run, x, env, home;
let terminals = 0;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');
const sessions = () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').filter(Boolean);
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

// The screen shows a command's line before Return has run it, and a narrow pane wraps it: what
// says that a command ran, and where, is what it leaves behind. This one leaves the name of the
// tmux session it ran in (none outside tmux) in ~/`file`.
const typeReport = (file) => typeLine(`echo "in:$(tmux display -p '#S' 2>/dev/null)" > ~/${file}`);
async function reported(file) {
  const path = join(home, file);
  const text = await waitFor(`the command to run (~/${file})`, () => existsSync(path) && /^in:.*\n$/.exec(readFileSync(path, 'utf8')), 30000);
  return text[0].slice('in:'.length, -1);
}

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
    await typeReport('hung');
  });
  assert.equal(await reported('hung'), await sessionOf(prefix));
  await shot('interrupt-hung.png');
});

// A profile that prints before it hangs: the start line goes out on that output and waits, unread,
// behind the hang, where Ctrl+C drops it again; it is typed once more when the shell reads.
test('a login profile that prints a line and hangs is interrupted by Ctrl+C at once, and the command typed next runs in tmux', async () => {
  profile('echo Mounting your home\ncase $- in *i*) [ -n "$TMUX" ] || { : > ~/hanging; sleep 600; } ;; esac\n');
  const prefix = await create('printed', async () => {
    await waitFor('the profile to hang', () => existsSync(join(home, 'hanging')), 30000, 50);
    // A user who has looked at the hang for a moment.
    await sleep(1000);
    await xdotool(x.display, 'key', 'ctrl+c');
    await typeReport('printed');
  });
  assert.equal(await reported('printed'), await sessionOf(prefix));
  assert.ok(!processesOf(home).some((p) => p.cmd === 'sleep 600'), 'the hang goes on');
  await shot('interrupt-printed.png');
});

// One Ctrl+C right after Create, when the terminal may not exist yet and its shell may not yet
// handle the signal (it would end), waits for the shell and interrupts the profile's hang.
for (const [i, ms] of [50, 100, 150].entries()) {
  test(`one Ctrl+C ${ms} ms after Create interrupts a login profile that hangs, and the terminal ends in tmux`, async () => {
    const hang = `sleep ${700 + i}`;
    profile(`case $- in *i*) [ -n "$TMUX" ] || ${hang} ;; esac\n`);
    const prefix = await create(`early${ms}`, async () => {
      await sleep(ms);
      await xdotool(x.display, 'key', 'ctrl+c');
      await typeReport(`early${ms}`);
    });
    assert.equal(await reported(`early${ms}`), await sessionOf(prefix));
    assert.ok(!processesOf(home).some((p) => p.cmd === hang), 'the hang goes on');
    await shot(`interrupt-early${ms}.png`);
  });
}

// bash reading a line ignores Ctrl+Z and Ctrl+\ and prints nothing for them: the start line must
// not wait for output that does not come.
for (const [key, name] of [['ctrl+z', 'tstp'], ['ctrl+backslash', 'quit']]) {
  test(`${key} at the first prompt, then a command: it runs in tmux`, async () => {
    profile(`[ -n "$TMUX" ] || PROMPT_COMMAND=': > ~/${name}-prompt'\n`);
    const prefix = await create(name, async () => {
      await waitFor('the first prompt', () => existsSync(join(home, `${name}-prompt`)), 30000, 20);
      await xdotool(x.display, 'key', key);
      await typeReport(name);
    });
    assert.equal(await reported(name), await sessionOf(prefix));
    await shot(`interrupt-${name}.png`);
  });
}

test('keys typed half a second into a five-second login profile run in tmux', async () => {
  profile('[ -n "$TMUX" ] || sleep 5\n');
  const prefix = await create('slow', async () => {
    await sleep(500);
    await typeReport('slow');
  });
  assert.equal(await reported('slow'), await sessionOf(prefix));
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
      await typeReport(`quick${ms}`);
    });
    assert.equal(await reported(`quick${ms}`), await sessionOf(prefix));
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

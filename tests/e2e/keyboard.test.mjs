// The keyboard in the real window after the image menu ends without a picture: a screenshots
// folder that is a file (and a press on the notice that says so), the file dialog closed with
// Escape, and ImageMagick's import ending without a picture. Each time, what the user types next
// reaches the terminal's shell. After a drag over the notice's words, which keeps them selected
// for a copy, the next key acts in the terminal as it would without the selection. In the
// command queue, after Send Next pressed with the mouse, what is typed goes to the entry field.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import {
  ACCENT, artifacts, clipboardOf, drag, findColour, findColourIn, launch, mainWindow, near, pixel, pixels, screenshot, sleep, tmux, topBarControls, waitFor, xdotool, setClipboard,
} from './harness.mjs';

const exec = promisify(execFile);
const MENU = [26, 26, 35]; // the image menu's panel
// The window's controls at its default size (1200 x 800 at the screen's corner).
const INSERT_IMAGE = { x: 975, y: 47 };
const SELECT_IMAGE = { x: 861, y: 87 };
const SCREENSHOT = { x: 861, y: 127 };
// The terminal area, under the tab strip.
const TERMINAL = { x0: 0, y0: 110, w: 1200, h: 680 };
// The notices' corner, left of their dismiss marks.
const NOTICES = { x0: 24, y0: 560, w: 320, h: 216 };

let run, x, env, session;
const pane = () => tmux(env, 'capture-pane', '-p', '-J', '-t', `=${session}:`).split('\n');
const lines = (text) => pane().filter((l) => l === text).length;
const xclipOut = () => clipboardOf(x.display);
const xclipIn = (text) => setClipboard(x.display, text);
const shot = (name) => screenshot(x.display, join(artifacts, name));
const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');
const echoed = () => tmux(env, 'capture-pane', '-p', '-t', `=${session}:`).split('\n').filter((l) => l === 'k3').length;

// Whether the terminal has the keyboard: its cursor is drawn as a filled block (it blinks, so this
// is polled), where a terminal without the keyboard draws an outline.
async function terminalHasKeyboard(name) {
  const file = await shot(`${name}.png`);
  const part = join(artifacts, `${name}-terminal.png`);
  await exec('/usr/bin/convert', [file, '-crop', `${TERMINAL.w}x${TERMINAL.h}+${TERMINAL.x0}+${TERMINAL.y0}`, '+repage', part]);
  const cursor = await findColour(part, ACCENT);
  return cursor !== null && near(await pixel(part, cursor.x, cursor.y), ACCENT, 20);
}

// Each ending starts from a terminal that has the keyboard, given by a click as a user would.
async function openMenu(name) {
  await click({ x: 600, y: 500 });
  await waitFor(`the terminal to have the keyboard (${name}-before)`, () => terminalHasKeyboard(`${name}-before`));
  await click(INSERT_IMAGE);
  await waitFor('the image menu', async () => near(await pixel(await shot(`${name}-menu.png`), SCREENSHOT.x, SCREENSHOT.y), MENU, 8));
}

// Types `echo k3` and Return as the user would once the menu has ended, and expects the shell
// to have run it.
async function typingReachesTheShell(name) {
  await waitFor(`the terminal to have the keyboard (${name})`, () => terminalHasKeyboard(name));
  const before = echoed();
  await xdotool(x.display, 'type', '--delay', '40', 'echo k3');
  await xdotool(x.display, 'key', 'Return');
  await waitFor(`echo k3 to run (${name})`, () => echoed() === before + 1);
  await shot(`${name}-typed.png`);
}

before(async () => {
  // No portal on the session bus: screenshots are taken with ImageMagick's import.
  run = await launch((e) => {
    delete e.DBUS_SESSION_BUS_ADDRESS;
  });
  ({ x, env } = run);
  await waitFor('the platform line', () => /\[Platform\] screenshot: ImageMagick import \(X11\)\n/.test(run.app.stdout));
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () => findColour(await shot('keys-empty.png'), ACCENT));
  await click(button);
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('keys-dialog.png'), button.x, button.y), ACCENT, 20));
  await xdotool(x.display, 'type', '--delay', '40', 'keys');
  await xdotool(x.display, 'key', 'Return');
  session = await waitFor('the terminal', () =>
    tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-keys')),
  );
  await waitFor('a client on it', () => tmux(env, 'list-clients', '-t', `=${session}`).trim() !== '');
  await typingReachesTheShell('keys-start');
});

after(() => run?.close());

// The notice's panel, if the screenshot `name` shows one.
async function noticeIn(name) {
  const f = await shot(name);
  return near(await pixel(f, 30, 770), MENU, 6) ? f : null;
}

// Shows the notice a screenshots folder that is a file brings (the folder is made so by the
// caller), and answers where its words are once it has faded in: white on its panel.
async function showNotice(name) {
  await waitFor('no notice left', async () => !(await noticeIn(`${name}-clear.png`)));
  await openMenu(name);
  await click(SCREENSHOT);
  return waitFor('the notice', async () => {
    const file = await noticeIn(`${name}-notice.png`);
    const box = file && (await findColourIn(file, MENU, NOTICES));
    return box && findColourIn(file, [255, 255, 255], { x0: NOTICES.x0, y0: box.y - 20, w: 300, h: 40 });
  });
}

test('a screenshots folder that is a file: the notice shows and typing reaches the terminal', async () => {
  const folder = join(run.home.home, 'Quorvantis', '.screenshots');
  mkdirSync(join(run.home.home, 'Quorvantis'), { recursive: true });
  writeFileSync(folder, 'not a folder');
  try {
    await openMenu('keys-folder');
    await click(SCREENSHOT);
    // The notice stands in the bottom-left corner, on the menus' colour.
    await waitFor('the notice', async () => near(await pixel(await shot('keys-folder-notice.png'), 30, 770), MENU, 6));
    await typingReachesTheShell('keys-folder');

    // A press on the notice's words, which are no control, leaves the keyboard with the terminal.
    const noticeIn = async (name) => {
      const f = await shot(name);
      return near(await pixel(f, 30, 770), MENU, 6) ? f : null;
    };
    await waitFor('the notice to go', async () => !(await noticeIn('keys-folder-gone.png')));
    await openMenu('keys-text');
    await click(SCREENSHOT);
    // Its words, once it has faded in: white on its panel.
    const words = await waitFor('the notice again', async () => {
      const file = await noticeIn('keys-text-notice.png');
      const box = file && (await findColourIn(file, MENU, NOTICES));
      return box && findColourIn(file, [255, 255, 255], { x0: NOTICES.x0, y0: box.y - 20, w: 300, h: 40 });
    });
    await click(words);
    await typingReachesTheShell('keys-text');
  } finally {
    rmSync(folder, { force: true });
  }
});

test('Select Image, then Escape in the file dialog: typing reaches the terminal', async () => {
  await openMenu('keys-dialog');
  await click(SELECT_IMAGE);
  const chooser = await waitFor('the file dialog', () =>
    xdotool(x.display, 'search', '--onlyvisible', '--name', '^Open File$').catch(() => ''),
  );
  await shot('keys-dialog-open.png');
  await xdotool(x.display, 'key', 'Escape');
  await waitFor('the file dialog to close', async () =>
    !(await xdotool(x.display, 'search', '--onlyvisible', '--name', '^Open File$').catch(() => '')).includes(chooser),
  );
  await typingReachesTheShell('keys-dialog');
});

test('a screenshot whose import ends without a picture: typing reaches the terminal', async () => {
  await openMenu('keys-import');
  // import takes the display for itself as it starts (XGrabServer), so the click is not waited
  // for, and the test ends import the way a failed pick ends it.
  const clicking = spawn('xdotool', ['mousemove', String(SCREENSHOT.x), String(SCREENSHOT.y), 'click', '1'], {
    env: { ...process.env, DISPLAY: x.display },
    stdio: 'ignore',
  });
  const pid = await waitFor('import', () => {
    try {
      return Number(execFileSync('pgrep', ['-P', String(run.app.child.pid), '-f', '^import '], { encoding: 'utf8' }).trim());
    } catch {
      return null;
    }
  });
  process.kill(pid, 'SIGTERM');
  await waitFor('import to end', () => !existsSync(`/proc/${pid}`));
  await waitFor('the click to be done', () => clicking.exitCode !== null || clicking.kill());
  await sleep(500);
  assert.deepEqual(readdirSync(join(run.home.home, 'Quorvantis', '.screenshots')), []);
  await typingReachesTheShell('keys-import');
});

test('after a drag over a notice, the next key acts in the terminal as without the selection', async (t) => {
  const folder = join(run.home.home, 'Quorvantis', '.screenshots');
  mkdirSync(join(run.home.home, 'Quorvantis'), { recursive: true });
  rmSync(folder, { recursive: true, force: true });
  writeFileSync(folder, 'not a folder');
  const send = (...keys) => tmux(env, 'send-keys', '-t', `=${session}:`, ...keys);
  send('touch tabfile_qz; clear', 'Enter');
  // Each key after a line put at the prompt (and what is typed after the key), and the line of
  // output that shows it acted: a key that is lost leaves another line run, or none.
  const cases = [
    { key: 'BackSpace', line: 'echo BS1x', shows: 'BS1' },
    { key: 'Delete', line: 'echo DL1x', before: ['Left'], shows: 'DL1' },
    { key: 'Up', ran: 'echo UP1', shows: 'UP1' },
    { key: 'Home', line: 'cho HM1', typed: 'e', shows: 'HM1' },
    { key: 'ctrl+u', line: 'garbage', typed: 'echo U1', shows: 'U1' },
    { key: 'ctrl+a', line: 'cho A1', typed: 'e', shows: 'A1' },
    { key: 'Tab', line: 'echo tabfile_q', shows: 'tabfile_qz' },
    { key: 'ctrl+shift+v', pasted: 'echo PV1', shows: 'PV1' },
  ];
  try {
    for (const c of cases) {
      await t.test(c.key, async () => {
        const name = `keys-sel-${c.key.replace(/\W/g, '')}`;
        // Whatever an earlier case left at the prompt goes.
        send('C-e', 'C-u');
        if (c.ran) {
          send(c.ran, 'Enter');
          await waitFor(`${c.ran} to run`, () => lines(c.shows) === 1);
        }
        const seen = lines(c.shows);
        const words = await showNotice(name);
        if (c.line) {
          send('-l', c.line);
          if (c.before) send(...c.before);
          await waitFor('the line at the prompt', () => pane().some((l) => l.endsWith(c.line)));
        }
        // Dragged over, the words are selected, and copied by themselves.
        await xclipIn('before the drag');
        await waitFor('the text on the clipboard', () => xclipOut() === 'before the drag');
        await drag(x.display, [NOTICES.x0 + 4, words.y], [words.x, words.y], [NOTICES.x0 + 280, words.y]);
        await waitFor('the words copied on selection', () => xclipOut() !== 'before the drag', 4000);
        if (c.pasted) {
          await xclipIn(c.pasted);
          await waitFor('the text to paste on the clipboard', () => xclipOut() === c.pasted);
        }
        await shot(`${name}-dragged.png`);
        await xdotool(x.display, 'key', c.key);
        if (c.typed) await xdotool(x.display, 'type', '--delay', '40', c.typed);
        await xdotool(x.display, 'key', 'Return');
        await waitFor(`${c.shows} to show`, () => lines(c.shows) === seen + 1, 10000);
        await shot(`${name}-done.png`);
      });
    }
  } finally {
    rmSync(folder, { force: true });
  }
});

test('Send Next pressed with the mouse leaves the keyboard in the entry field: what is typed next is queued, nothing sent unasked', async () => {
  const shown = (text) => lines(text);
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('keys-queue-bar.png'), 1200));
  // Right to left: Projects, Voice, Queue.
  await click(controls[2]);
  // "Add", the accent button at the field's right end, right of the accent-marked Queue tab.
  const add = await waitFor('the queue dialog', async () => findColourIn(await shot('keys-queue.png'), ACCENT, { x0: 650, y0: 80, w: 250, h: 600 }));
  // Send All, the accent button under the list (down the column left of "Add"), moves down a
  // row as each command is queued; Send Next is the button of its width left of it.
  const accent = async (file, geometry) => (await pixels(file, geometry)).filter((p) => near(p.rgb, ACCENT, 30));
  const actions = (name, below = 0) =>
    waitFor('the queue actions', async () => {
      const ys = (await accent(await shot(name), `1x400+${add.x - 100}+${add.y + 40}`)).map((p) => p.y);
      const mid = add.y + 40 + Math.round((Math.min(...ys) + Math.max(...ys)) / 2);
      return ys.length > 10 && mid > below ? mid : null;
    });
  await xdotool(x.display, 'type', '--delay', '40', 'echo SN1');
  await xdotool(x.display, 'key', 'Return');
  const one = await actions('keys-queue-one.png');
  await xdotool(x.display, 'type', '--delay', '40', 'echo SN2');
  await xdotool(x.display, 'key', 'Return');
  const y = await actions('keys-queue-two.png', one + 10);
  const row = (await accent(await shot('keys-queue-actions.png'), `440x1+${add.x - 420}+${y}`)).map((p) => p.x + add.x - 420);
  const [left, right] = [Math.min(...row), Math.max(...row)];
  const sendNext = { x: left - 8 - Math.round((right - left) / 2), y };

  await click(sendNext);
  await waitFor('echo SN1 to run', () => shown('SN1') === 1);
  await shot('keys-queue-sent.png');
  // Typed as the user would, with its space: queued, the list has two rows again. Send Next then
  // sends the rest in order, the actions moving up a row as the list shortens.
  await xdotool(x.display, 'type', '--delay', '40', 'echo SN3');
  await xdotool(x.display, 'key', 'Return');
  assert.equal(await actions('keys-queue-typed.png', one + 10), y);
  assert.equal(shown('SN2'), 0, 'sent unasked');
  await click(sendNext);
  await waitFor('echo SN2 to run', () => shown('SN2') === 1);
  await waitFor('the list a row shorter', async () => (await actions('keys-queue-last.png')) === one);
  await click({ x: sendNext.x, y: one });
  await waitFor('echo SN3 to run', () => shown('SN3') === 1);
  const order = pane().filter((l) => /^SN\d$/.test(l));
  assert.deepEqual(order, ['SN1', 'SN2', 'SN3']);
  await xdotool(x.display, 'key', 'shift+Tab', 'Return');
});

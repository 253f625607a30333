// The desktop clipboard in the real window: what the terminal selects reaches other programs,
// and what they put there arrives in the shell with Ctrl+Shift+V, Unicode and line ends intact;
// words dragged over in a dialog are copied by Ctrl+C, and a Ctrl+C with nothing selected leaves
// what another program put there (the engine of the window, not the one of the page tests, would
// empty it).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { join } from 'node:path';

import {
  ACCENT, artifacts, clipboardOf, drag, findColour, findColourIn, launch, mainWindow, near, pixel, pixels, processesOf, screenshot, tmux, topBarControls, waitFor, xdotool, setClipboard,
} from './harness.mjs';

let run, x, env, app, session;
const paneText = () => tmux(env, 'capture-pane', '-p', '-J', '-t', `=${session}:`);

const xclipOut = () => clipboardOf(x.display);

const xclipIn = (text) => setClipboard(x.display, text);

before(async () => {
  run = await launch();
  ({ x, env, app } = run);
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () =>
    findColour(await screenshot(x.display, join(artifacts, 'clipboard-empty.png')), ACCENT),
  );
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () =>
    !near(await pixel(await screenshot(x.display, join(artifacts, 'clipboard-dialog.png')), button.x, button.y), ACCENT, 20),
  );
  await xdotool(x.display, 'type', '--delay', '40', 'clip');
  await xdotool(x.display, 'key', 'Return');
  session = await waitFor('the terminal tmux session', () =>
    tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-clip')),
  );
  await waitFor('a client attached to it', () => tmux(env, 'list-clients', '-t', `=${session}:`).trim() !== '');
});

after(() => run?.close());

test('the window shell serves the clipboard', () => {
  assert.match(app.stdout, /\[Platform\] clipboard: GTK\n/);
});

test('a word selected in the terminal is on the desktop clipboard', async () => {
  // The word down the whole left edge, so a double-click there lands on it whatever the layout.
  tmux(env, 'send-keys', '-t', `=${session}:`, "clear; for i in $(seq 60); do echo 'Grüße_QUOR✓word'; done", 'Enter');
  await waitFor('the words on screen', () => tmux(env, 'capture-pane', '-p', '-t', `=${session}:`).includes('Grüße_QUOR✓word\nGrüße'));
  // The window draws them in its own time: a double-click before then selects nothing, and is made again.
  await waitFor('the word on the clipboard', async () => {
    await xdotool(x.display, 'mousemove', '40', '500', 'click', '--repeat', '2', '1');
    return waitFor('the word on the clipboard', () => xclipOut() === 'Grüße_QUOR✓word', 3000).catch(() => false);
  }, 30000);
  await screenshot(x.display, join(artifacts, 'clipboard-selected.png'));
});

test('Ctrl+Shift+V pastes what another program put there, exactly', async () => {
  const file = join(run.home.home, 'pasted.txt');
  const running = (cmd) => processesOf(run.home.home).some((p) => p.cmd === cmd);
  tmux(env, 'send-keys', '-t', `=${session}:`, `clear; cat > '${file}'`, 'Enter');
  await waitFor('cat to read the terminal', () => running(`cat`));
  const text = 'Grüße ✓ \u{1F600}\nzweite Zeile\n';
  await xclipIn(text);
  await waitFor('the text on the clipboard', () => xclipOut() === text);
  await xdotool(x.display, 'key', 'ctrl+shift+v');
  // The terminal echoes what it has been given; Ctrl+D then ends cat's input after all of it.
  await waitFor('the paste in the terminal', () => paneText().includes('zweite Zeile\n'));
  tmux(env, 'send-keys', '-t', `=${session}:`, 'C-d');
  await waitFor('the pasted file', () => existsSync(file) && readFileSync(file, 'utf8') === text, 10000);
  // Ctrl+C stays the interrupt: a running sleep ends, and what was to follow it never runs. The
  // ^C on screen is only the echo of the key; the prompt after it says the shell is back.
  tmux(env, 'send-keys', '-t', `=${session}:`, 'clear; sleep 30; echo after-sleep', 'Enter');
  await waitFor('the sleep', () => running('sleep 30'));
  await xdotool(x.display, 'key', 'ctrl+c');
  await waitFor('the prompt after the interrupt', () => !running('sleep 30') && /\^C\n\$$/.test(paneText().trimEnd()), 10000);
  assert.ok(!paneText().includes('after-sleep\n'));
});

test('words dragged over in a dialog are copied by Ctrl+C; with nothing selected Ctrl+C leaves the clipboard alone', async () => {
  const WORDS = 'Queue is empty. Add commands above or use voice input.';
  const shot = (name) => screenshot(x.display, join(artifacts, name));
  const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');
  const pane = () => tmux(env, 'capture-pane', '-p', '-t', `=${session}:`);
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('clip-bar.png'), 1200));
  // Right to left: Projects, Voice, Queue.
  await click(controls[2]);
  // "Add", the accent button at the field's right end, right of the accent-marked Queue tab.
  const add = await waitFor('the queue dialog', async () => findColourIn(await shot('clip-queue.png'), ACCENT, { x0: 650, y0: 80, w: 250, h: 600 }));
  // The empty queue's words: the first run of rows under the field that stand out from the
  // panel, within the panel's width left of "Add" (at its right end).
  const file = await shot('clip-queue-words.png');
  const region = { x0: add.x - 360, y0: add.y + 30, w: 400, h: 60 };
  const panel = await pixel(file, add.x, region.y0);
  const ink = (await pixels(file, `${region.w}x${region.h}+${region.x0}+${region.y0}`)).filter((p) => !near(p.rgb, panel, 30));
  assert.ok(ink.length > 0, 'no words under the field');
  const top = Math.min(...ink.map((p) => p.y));
  const line = ink.filter((p) => p.y < top + 12);
  const y = region.y0 + Math.round((top + Math.max(...line.map((p) => p.y))) / 2);
  const left = region.x0 + Math.min(...line.map((p) => p.x)) - 3;
  const right = region.x0 + Math.max(...line.map((p) => p.x)) + 3;

  for (const round of [1, 2]) {
    await xdotool(x.display, 'mousemove', String(left), String(y), 'mousedown', '1');
    await xdotool(x.display, 'mousemove', String((left + right) >> 1), String(y));
    await xdotool(x.display, 'mousemove', String(right), String(y), 'mouseup', '1');
    // What is selected goes to the clipboard by itself (more than once as the selection settles);
    // another program then takes it over, again until the page has no more to copy.
    await waitFor('the words copied on selection', () => xclipOut() === WORDS, 10000);
    const other = `another program ${round}`;
    await waitFor('the other program on the clipboard', async () => {
      if (xclipOut() !== other) await xclipIn(other);
      return xclipOut() === other;
    });
    await shot(`clip-dragged-${round}.png`);
    await xdotool(x.display, 'key', 'ctrl+c');
    await waitFor('the words copied by Ctrl+C', () => xclipOut() === WORDS, 10000);
  }

  // Nothing selected, the keyboard in the field (after a press on the words) and on its Add
  // button: Ctrl+C changes nothing. The command typed after it runs from the queue, so the
  // Ctrl+C before it has surely been handled.
  const endings = [
    ['in the field', [], []],
    ['on Add', ['Tab'], ['shift+Tab']],
  ];
  for (const [what, to, back] of endings) {
    await click({ x: (left + right) >> 1, y });
    await xclipIn(`kept ${what}`);
    await waitFor('the text on the clipboard', () => xclipOut() === `kept ${what}`);
    if (to.length) await xdotool(x.display, 'key', ...to);
    await xdotool(x.display, 'key', 'ctrl+c');
    if (back.length) await xdotool(x.display, 'key', ...back);
    const mark = `after-copy-${what.replace(/\W/g, '')}`;
    await xdotool(x.display, 'type', '--delay', '40', `echo ${mark}`);
    // Into the queue, then its row's "Send now" (past "Add" and the row's own field).
    await xdotool(x.display, 'key', 'Return', 'Tab', 'Tab', 'Tab', 'Return');
    await waitFor(`${mark} to run`, () => pane().includes(`\n${mark}\n`));
    assert.equal(xclipOut(), `kept ${what}`, what);
  }
  await shot('clip-kept.png');
  // The row went with its button: the keyboard is in the field again; back to the close mark.
  await xdotool(x.display, 'key', 'shift+Tab', 'shift+Tab', 'shift+Tab', 'Return');
  await waitFor('the dialog to close', async () =>
    (await findColourIn(await shot('clip-closed.png'), ACCENT, { x0: add.x - 30, y0: add.y - 20, w: 60, h: 40 })) === null,
  );
});

test("a press on a notice's words that selects nothing: Ctrl+C interrupts the terminal and leaves the clipboard alone", async () => {
  const MENU = [26, 26, 35]; // the image menu's panel, and the notices'
  const INSERT_IMAGE = { x: 975, y: 47 };
  const SCREENSHOT = { x: 861, y: 127 };
  const NOTICES = { x0: 24, y0: 560, w: 320, h: 216 };
  const shot = (name) => screenshot(x.display, join(artifacts, name));
  const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');
  const running = (cmd) => processesOf(run.home.home).some((p) => p.cmd === cmd);
  // A screenshots folder that is a file: taking a screenshot ends in a notice.
  const folder = join(run.home.home, 'Quorvantis', '.screenshots');
  mkdirSync(join(run.home.home, 'Quorvantis'), { recursive: true });
  rmSync(folder, { recursive: true, force: true });
  writeFileSync(folder, 'not a folder');
  try {
    tmux(env, 'send-keys', '-t', `=${session}:`, 'clear; sleep 30; echo after-sleep', 'Enter');
    await waitFor('the sleep', () => running('sleep 30'));
    await click({ x: 600, y: 500 });
    await click(INSERT_IMAGE);
    await waitFor('the image menu', async () => near(await pixel(await shot('clip-menu.png'), SCREENSHOT.x, SCREENSHOT.y), MENU, 8));
    await click(SCREENSHOT);
    // Its words, once it has faded in: white on its panel.
    const words = await waitFor('the notice', async () => {
      const file = await shot('clip-notice.png');
      if (!near(await pixel(file, 30, 770), MENU, 6)) return null;
      const box = await findColourIn(file, MENU, NOTICES);
      return box && findColourIn(file, [255, 255, 255], { x0: NOTICES.x0, y0: box.y - 20, w: 300, h: 40 });
    });
    // Dragged over, they are selected and copied; another program then takes the clipboard.
    await xclipIn('before the drag');
    await waitFor('the text on the clipboard', () => xclipOut() === 'before the drag');
    await drag(x.display, [NOTICES.x0 + 4, words.y], [words.x, words.y], [NOTICES.x0 + 280, words.y]);
    await waitFor('the words copied on selection', () => xclipOut() !== 'before the drag', 4000);
    await xclipIn('kept notice');
    await waitFor('the other program on the clipboard', () => xclipOut() === 'kept notice');
    // A press on them ends the selection and selects nothing.
    await click(words);
    await xdotool(x.display, 'key', 'ctrl+c');
    await waitFor('the prompt after the interrupt', () => !running('sleep 30') && /\^C\n\$$/.test(paneText().trimEnd()), 10000);
    await shot('clip-notice-interrupted.png');
    assert.ok(!paneText().includes('after-sleep\n'));
    assert.equal(xclipOut(), 'kept notice');
  } finally {
    rmSync(folder, { force: true });
  }
});

// What a user types or queues reaches a terminal, or stays where it was: keys typed while a new
// terminal's shell starts end up in its tmux session, and a terminal whose shell has ended
// takes nothing and says so.
import assert from 'node:assert/strict';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  ACCENT, artifacts, bands, findColour, findColourIn, launch, mainWindow, marks, near, pixel, pixels, screenshot, sleep, tmux, topBarControls,
  uploadPhoto, waitFor, xdotool,
} from './harness.mjs';

const WINDOW = { width: 1200, height: 800 };

let run, x, env;
let panes = 0;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');
const sessions = () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').filter(Boolean);
const paneText = (session) => tmux(env, 'capture-pane', '-p', '-t', `=${session}:`);

const findIn = findColourIn;

// The top bar and the tab bar, read down a column that crosses neither the top bar's controls
// nor its wordmark.
async function layout(file) {
  const [, topBar, tabBar] = (await bands(file, Math.round(WINDOW.width * 0.65), 200)).filter((b) => b.height > 10);
  return { topBar, tabBar };
}


// The command queue dialog's Send All: the accent button in the lower part of the dialog.
const sendAllButton = (file) => findIn(file, ACCENT, { x0: 300, y0: 380, w: 600, h: WINDOW.height - 380 - 8 });

// The centre of an open dialog's close mark, the one light mark at the right end of its title
// row (dialogs stand centred, 448 px wide, near the top), or null.
async function closeMark(file) {
  const box = { x0: WINDOW.width / 2 + 224 - 60, y0: 100, w: 60, h: 60 };
  const light = (await pixels(file, `${box.w}x${box.h}+${box.x0}+${box.y0}`)).filter(({ rgb }) => rgb.every((v) => v > 90));
  if (light.length === 0) return null;
  const mean = (k) => Math.round(light.reduce((sum, p) => sum + p[k], 0) / light.length);
  return { x: box.x0 + mean('x'), y: box.y0 + mean('y') };
}

// The notices stand in the bottom-left corner, on the menus' colour (here in a notice's margin);
// the photo toasts in the bottom-right one.
const noticeShown = async (file) => near(await pixel(file, 30, WINDOW.height - 30), [26, 26, 35], 6);
const TOASTS = { x0: WINDOW.width - 400, y0: WINDOW.height - 220, w: 400, h: 220 };
const CYAN = [0, 255, 255]; // the uploaded photo is one flat colour that nothing else paints

const upload = (name, rgb) => uploadPhoto(run, name, rgb);

// Whether a dialog's dimmed layer lies over the terminal area.
const dimmed = async (file) => near(await pixel(file, 200, 600), [4, 4, 6], 3);

/**
 * Opens a terminal named `name` from the New Terminal dialog and types `keys` the moment Return
 * has created it, in one go with that Return; answers the new tmux session's name.
 */
async function createAndTypeAtOnce(name, keys) {
  const before = new Set(sessions());
  const file = await shot(`typed-${name}-before.png`);
  if (panes === 0) {
    await click(await findColour(file, ACCENT));
  } else {
    const { tabBar } = await layout(file);
    const plus = (await marks(file, tabBar.centre, 0, WINDOW.width, tabBar.rgb)).pop();
    await click({ x: plus, y: tabBar.centre });
  }
  panes += 1;
  await waitFor('the New Terminal dialog', async () => dimmed(await shot(`typed-${name}-dialog.png`)));
  await xdotool(x.display, 'type', '--delay', '40', name);
  // The keys' own Return is the typed line feed.
  await xdotool(x.display, 'key', 'Return', 'type', '--delay', '12', `${keys}\n`);
  try {
    return await waitFor(`the tmux session of ${name}`, () =>
      sessions().find((n) => !before.has(n) && n.startsWith(`quor-desktop-${name}-`)),
    );
  } finally {
    await shot(`typed-${name}-after.png`);
  }
}

before(async () => {
  run = await launch();
  ({ x, env } = run);
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  await waitFor('the New Terminal button', async () => findColour(await shot('typed-empty.png'), ACCENT));
});

after(() => run?.close());

test('keys typed as a terminal is created run in its tmux session, with a quick login shell', async () => {
  const session = await createAndTypeAtOnce('w0', 'echo early-fast');
  await waitFor('the typed command to run inside tmux', () => /\$ echo early-fast\nearly-fast\n/.test(paneText(session)));
  await shot('typed-fast.png');
});

test('keys typed as a terminal is created run in its tmux session, with a login shell that takes a second', async () => {
  appendFileSync(join(run.home.home, '.bash_profile'), 'sleep 1\n');
  const session = await createAndTypeAtOnce('w1', 'echo early-slow');
  await waitFor('the typed command to run inside tmux', () => /\$ echo early-slow\nearly-slow\n/.test(paneText(session)));
  await shot('typed-slow.png');
});

test('a terminal whose shell has ended refuses a photo and Send All, keeping both on offer, and says so', async () => {
  const [left, right] = sessions().filter((n) => /^quor-desktop-w[01]-/.test(n)).sort();
  // The right-hand terminal is the active one; its shell ends, and with it its tmux session and
  // the pane's terminal ("[Process exited]").
  await xdotool(x.display, 'type', '--delay', '40', 'exit\n');
  await waitFor('its tmux session to end', () => !sessions().includes(right));
  await sleep(1000);
  await shot('ended-pane.png');

  await upload('ended.jpg', CYAN);
  await click(await waitFor('the photo toast', async () => findIn(await shot('ended-toast.png'), CYAN, TOASTS)));
  await waitFor('the notice', async () => noticeShown(await shot('ended-toast-notice.png')));
  await sleep(1500);
  assert.ok(await findIn(await shot('ended-toast-kept.png'), CYAN, TOASTS), 'the photo is no longer offered');
  // Both go by themselves.
  await waitFor('the toast and the notice to go', async () => {
    const file = await shot('ended-toast-gone.png');
    return !(await findIn(file, CYAN, TOASTS)) && !(await noticeShown(file));
  });

  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('ended-bar.png'), WINDOW.width));
  // Right to left: Projects, Voice, Queue.
  await click(controls[2]);
  await waitFor('the queue dialog', async () => dimmed(await shot('ended-queue.png')));
  for (const command of ['echo lost-1', 'echo lost-2']) {
    await xdotool(x.display, 'type', '--delay', '40', command);
    await xdotool(x.display, 'key', 'Return');
  }
  // The window takes the typed keys in its own time, and Send All moves down with each row.
  await sleep(1500);
  await click(await waitFor('Send All', async () => sendAllButton(await shot('ended-queued.png'))));
  await waitFor('the notice', async () => noticeShown(await shot('ended-notice.png')));
  // The queue has its commands back: Send All shows again.
  await waitFor('Send All offered again', async () => sendAllButton(await shot('ended-kept.png')));

  // They run where a shell still runs: the left-hand terminal.
  await click(await waitFor('the close mark', async () => closeMark(await shot('ended-close.png'))));
  await waitFor('the dialog to close', async () => !(await dimmed(await shot('ended-closed.png'))));
  await click({ x: 200, y: 400 });
  await click(controls[2]);
  await click(await waitFor('Send All', async () => sendAllButton(await shot('ended-again.png'))));
  await waitFor('both commands run in the live terminal', () =>
    /\$ echo lost-1\nlost-1\n(.*\n)*\$ echo lost-2\nlost-2\n/.test(paneText(left)),
  );
  await shot('ended-sent-elsewhere.png');
});

// Start-up under a slow login shell: the page has no navigation context menu, and the window
// paints and terminals open while the shell is still answering where tmux is; only the tmux
// start line waits for the answer.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { join } from 'node:path';

import { artifacts, findColour, launch, mainWindow, near, pixel, screenshot, sleep, tmux, waitFor, xdotool } from './harness.mjs';

const ACCENT = [38, 254, 20];

let run, x, env, app;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const sessions = () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').filter(Boolean);

before(async () => {
  run = await launch((e) => {
    // Non-interactive login shells (the tmux lookup runs one) wait until the test says so;
    // the terminals' own interactive shells start at once.
    writeFileSync(
      join(e.HOME, '.bash_profile'),
      'export PS1="$ "\ncase $- in *i*) ;; *) while [ ! -e "$HOME/release" ]; do sleep 0.1; done ;; esac\n',
    );
  });
  ({ x, env, app } = run);
});

after(() => run?.close());

test('a right click on the page opens no navigation menu', async () => {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  // In the empty view's open space: a menu would draw below and to the right of the click.
  const at = { x: 300, y: 300 };
  const spots = [[20, 20], [80, 60], [40, 110]].map(([dx, dy]) => [at.x + dx, at.y + dy]);
  const read = async (file) => Promise.all(spots.map(([sx, sy]) => pixel(file, sx, sy)));
  // Once the page has settled: its button shows and two looks agree.
  let before = null;
  await waitFor('the page to settle', async () => {
    const file = await shot('before-right-click.png');
    const now = (await findColour(file, ACCENT)) ? await read(file) : null;
    const settled = now && before && JSON.stringify(now) === JSON.stringify(before);
    before = now;
    return settled;
  }, 90000);
  await xdotool(x.display, 'mousemove', String(at.x), String(at.y), 'click', '3');
  await sleep(1000);
  assert.deepEqual(await read(await shot('after-right-click.png')), before);
  await xdotool(x.display, 'key', 'Escape');
});

test('the window paints and a terminal opens before the login shell has said where tmux is', async () => {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () => findColour(await shot('slow-shell-empty.png'), ACCENT), 90000);
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('slow-shell-dialog.png'), button.x, button.y), ACCENT, 20), 60000);
  await xdotool(x.display, 'type', '--delay', '40', 'early');
  await xdotool(x.display, 'key', 'Return');
  await sleep(1500);
  await shot('slow-shell-terminal.png');
  assert.ok(!app.stdout.includes('[Setup] Using tmux'), app.stdout);
  assert.deepEqual(sessions(), []); // the start line waits for the answer

  writeFileSync(join(env.HOME, 'release'), '');
  await waitFor('the tmux answer', () => app.stdout.includes('[Setup] Using tmux: '), 60000);
  const session = await waitFor('the terminal handing over to tmux', () => sessions().find((n) => n.startsWith('quor-desktop-early-')), 60000);
  // The start line sets the history limit before the session's first pane exists.
  assert.equal(tmux(env, 'display', '-p', '-t', `=${session}:`, '#{history_limit}').trim(), '50000');
});

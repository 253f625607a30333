// Set-up's desktop steps in the real application: the Finder quick action installs itself, a
// request it writes opens the New Terminal dialog on that folder, and sleep prevention reports
// what it could take.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { existsSync, mkdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { ACCENT, artifacts, findColour, launch, mainWindow, near, pixel, screenshot, tmux, waitFor, xdotool } from './harness.mjs';

const BACKGROUND = [10, 10, 15]; // the page's background colour, darkened by a dialog's backdrop
// A user name of this run's own, so its signal file in /tmp is nobody else's.
const USER = `quor-e2e-${process.pid}`;
const SIGNAL = `/tmp/quorvantis-open-folder-${USER}`;

let run, x, env, app;
const shot = (name) => screenshot(x.display, join(artifacts, name));

before(async () => {
  run = await launch((e) => {
    e.USER = USER;
  });
  ({ x, env, app } = run);
});

after(async () => {
  await run?.close();
  rmSync(SIGNAL, { force: true });
});

test('set-up installs the quick action, reports on sleep prevention and names its platform choices', async () => {
  const script = join(run.home.home, '.local/share/nautilus/scripts/Open in Quorvantis');
  await waitFor('the quick action', () => existsSync(script));
  assert.ok(!existsSync(join(run.home.home, 'Library')), 'no Finder folder in a Linux home');
  // The choices that ask the desktop are made while the window runs.
  const capabilities = ['clipboard', 'screenshot', 'display wake', 'advertisement', 'camera'];
  await waitFor('the platform lines', () => app.stdout.includes('[Platform] camera: '));
  for (const capability of capabilities)
    assert.equal(app.stdout.split(`[Platform] ${capability}: `).length, 2, `one line for ${capability}`);
  await waitFor('the power line', () =>
    /\[Power\] (Sleep prevention assertions created \(display=\d+, system=\d+\)|Failed to create display assertion \(err=-\d+\))\n/.test(
      app.stdout + app.stderr,
    ),
  );
});

test('a request from the quick action opens a terminal in that folder', async () => {
  const folder = join(run.home.home, 'Quorvantis', 'from finder');
  mkdirSync(folder, { recursive: true });
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  await waitFor('the empty view', async () => findColour(await shot('finder-empty.png'), ACCENT));

  // Written as the quick action writes it: a fresh file renamed over the signal file.
  writeFileSync(`${SIGNAL}.new`, `${folder}\n`);
  renameSync(`${SIGNAL}.new`, SIGNAL);
  await waitFor('the request to be taken', () => !existsSync(SIGNAL));
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('finder-dialog.png'), 600, 700), BACKGROUND, 3));
  await xdotool(x.display, 'type', '--delay', '40', 'finder');
  await xdotool(x.display, 'key', 'Return');
  const session = await waitFor('a tmux session made by the interface', () =>
    tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-finder')),
  );
  let where;
  await waitFor('the terminal to be in that folder', () => {
    where = tmux(env, 'list-panes', '-t', `=${session}`, '-F', '#{pane_current_path}').trim();
    return where === folder || where;
  });
  assert.equal(where, folder);
  await shot('finder-terminal.png');
  assert.equal(app.exited, null);
});

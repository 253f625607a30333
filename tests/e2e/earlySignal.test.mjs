// A login shell that takes longer than the terminal waits before it handles Ctrl+C: the key would
// have ended it, so the terminal gives it up, and the user is told so on the page; the shell goes
// on to start and hand over to tmux. The shell here is a stand-in that waits before it becomes
// bash, leaving SIGINT alone meanwhile (as any program does until it sets it up).
import assert from 'node:assert/strict';
import { chmodSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { ACCENT, artifacts, findColour, launch, mainWindow, near, pixel, screenshot, tmux, waitFor, xdotool } from './harness.mjs';

const WINDOW = { width: 1200, height: 800 };
const NOTICE = [26, 26, 35]; // a notice's panel, in the window's bottom-left corner

let run, x, env, home;
const shot = (name) => screenshot(x.display, join(artifacts, name));

before(async () => {
  run = await launch((appEnv) => {
    const shell = join(appEnv.HOME, 'slow-shell');
    writeFileSync(shell, `#!/usr/bin/perl\nopen(my $f, '>', "$ENV{HOME}/slow-started"); close $f; sleep 5; exec { '/bin/bash' } '-bash';\n`);
    chmodSync(shell, 0o755);
    appEnv.SHELL = shell;
  });
  ({ x, env } = run);
  home = run.home.home;
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
});

after(() => run?.close());

test('Ctrl+C that the shell is not ready for within its start is given up, the user is told, and the terminal goes on into tmux', async () => {
  const button = await waitFor('the New Terminal button', async () => findColour(await shot('early-signal-empty.png'), ACCENT));
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('early-signal-dialog.png'), button.x, button.y), ACCENT, 20));
  await xdotool(x.display, 'type', '--delay', '40', 'slow');
  await xdotool(x.display, 'key', 'Return');
  await waitFor('the shell to start', () => existsSync(join(home, 'slow-started')), 30000, 20);
  await xdotool(x.display, 'key', 'ctrl+c');
  await waitFor('the notice', async () => near(await pixel(await shot('early-signal-notice.png'), 30, WINDOW.height - 30), NOTICE, 6), 30000);
  const session = await waitFor('the tmux session', () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-slow-')), 30000);
  // The terminal lives on: its tmux client is attached.
  assert.notEqual(await waitFor('a client attached to it', () => tmux(env, 'list-clients', '-t', `=${session}:`).trim(), 30000), '');
});

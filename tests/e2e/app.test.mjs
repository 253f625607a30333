// The real application under Xvfb: it starts, shows the interface, speaks over its bridge
// and closes cleanly.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { readdirSync, readFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';

import {
  ACCENT, artifacts, findColour, launch, mainWindow, marks, near, pixel, screenshot, tmux, waitFor, xdotool,
} from './harness.mjs';

const BACKGROUND = [10, 10, 15]; // the page's background colour

let run, x, env, app;

before(async () => {
  run = await launch();
  ({ x, env, app } = run);
});

after(() => run?.close());

test('setup settles tmux before anything of the companion server', async () => {
  await waitFor('the setup line', () => app.stdout.includes('[Setup] Using tmux: '));
  const setupAt = app.stdout.indexOf('[Setup] Using tmux: ');
  const serverAt = app.stdout.indexOf('[Webcam Server]');
  assert.ok(serverAt === -1 || setupAt < serverAt, app.stdout);
});

test('the window shows the interface', async () => {
  await mainWindow(x.display);
  const file = join(artifacts, 'app-start.png');
  // The page paints its own background colour once it has loaded under its policy.
  await waitFor('the page background', async () => near(await pixel(await screenshot(x.display, file), 600, 700), BACKGROUND));
});

test('a terminal opened from the interface runs a login shell that hands over to tmux', async () => {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  // The empty view's accent-coloured New Terminal button opens the dialog.
  const button = await waitFor('the New Terminal button', async () =>
    findColour(await screenshot(x.display, join(artifacts, 'app-empty.png')), ACCENT),
  );
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  // The dialog's backdrop covers the button once the dialog is up and its field has focus.
  await waitFor('the New Terminal dialog', async () =>
    !near(await pixel(await screenshot(x.display, join(artifacts, 'app-dialog.png')), button.x, button.y), ACCENT, 20),
  );
  await xdotool(x.display, 'type', '--delay', '40', 'smoke');
  await xdotool(x.display, 'key', 'Return');
  // create_pty, the shell's first output as an event, then the start line typed back.
  const session = await waitFor('a tmux session made by the interface', () =>
    tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-smoke')),
  );
  await waitFor('a client attached to it', () => tmux(env, 'list-clients', '-t', `=${session}`).trim() !== '');
  await screenshot(x.display, join(artifacts, 'app-terminal.png'));
});

test('Super+Shift+D toggles the request log', async () => {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  // The panel slides in from the right; its left edge is a line across the page's background.
  const edge = async (name) => (await marks(await screenshot(x.display, join(artifacts, name)), 700, 500, 300, BACKGROUND, 8)).length > 0;
  assert.equal(await edge('log-closed.png'), false);
  await xdotool(x.display, 'key', 'super+shift+d');
  await waitFor('the request log', () => edge('log-open.png'));
  await xdotool(x.display, 'key', 'super+shift+d');
  await waitFor('the request log to close', async () => !(await edge('log-closed-again.png')));
});

test('the companion server answers the phone on 127.0.0.1 and survives bad requests', async () => {
  const port = Number((app.stdout.match(/\[Webcam Server\] Listening on \S+:(\d+)/) ?? [])[1]);
  assert.ok(port >= 3002 && port <= 3011, app.stdout);
  const base = `http://127.0.0.1:${port}`;
  const { token } = await (await fetch(`${base}/auth/token`)).json();
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.equal((await fetch(`${base}/sessions`)).status, 401);

  const garbage = await new Promise((resolve) => {
    const socket = createConnection(port, '127.0.0.1', () => socket.end('NOT HTTP AT ALL\r\n\r\n'));
    socket.on('data', () => {});
    socket.on('close', resolve);
    socket.on('error', resolve);
  });
  void garbage;

  const sessions = await fetch(`${base}/sessions`, { headers: { authorization: `Bearer ${token}` } });
  assert.equal(sessions.status, 200);
  const list = await sessions.json();
  assert.ok(list.some((s) => s.tmuxName.startsWith('quor-desktop-smoke') && s.origin === 'desktop'), JSON.stringify(list));
  assert.equal((await fetch(`${base}/files?token=${token}`)).status, 200);
});

test('closing the window prints the cleanup line once and ends the process', async () => {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  await xdotool(x.display, 'key', 'super+w');
  await waitFor('the process to end', () => app.exited, 15000);
  const lines = app.stdout.split('\n').filter((l) => l === '[Cleanup] Window destroyed, child processes will be killed');
  assert.equal(lines.length, 1, app.stdout);
  // The page's storage lives in the application's own data folder, so it outlives the process.
  // Its database may still hold recent writes in the write-ahead log beside it.
  const folder = join(run.home.home, '.local/share/com.quorvantis.desktop/localstorage');
  // The web process may still be closing the database: its shared-memory file can go between
  // the listing and the read.
  const read = (f) => {
    try {
      return readFileSync(join(folder, f));
    } catch (e) {
      if (e.code === 'ENOENT') return Buffer.alloc(0);
      throw e;
    }
  };
  const files = readdirSync(folder).filter((f) => f.startsWith('quor_localhost_0.localstorage'));
  const stored = Buffer.concat(files.map(read));
  assert.ok(stored.includes(Buffer.from('quor-desktop-smoke', 'utf16le')), files.join(', '));
});

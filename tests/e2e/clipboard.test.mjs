// The desktop clipboard in the real window: what the terminal selects reaches other programs,
// and what they put there arrives in the shell with Ctrl+Shift+V, Unicode and line ends intact.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { join } from 'node:path';

import { ACCENT, artifacts, findColour, launch, mainWindow, near, pixel, processesOf, screenshot, tmux, waitFor, xdotool } from './harness.mjs';

let run, x, env, app, session;
const paneText = () => tmux(env, 'capture-pane', '-p', '-J', '-t', `=${session}:`);

const xclipOut = () =>
  execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });

function xclipIn(text) {
  const child = spawn('xclip', ['-i', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: x.display }, stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return new Promise((resolve) => child.on('exit', resolve));
}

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
  await sleep(500);
  await xdotool(x.display, 'mousemove', '40', '500', 'click', '--repeat', '2', '1');
  await waitFor('the word on the clipboard', () => xclipOut() === 'Grüße_QUOR✓word', 10000);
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

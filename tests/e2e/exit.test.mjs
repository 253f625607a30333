// Ending the real application, by a signal, Quit or Close Window, ends every helper it started
// and whatever those helpers started: a tool lookup whose login profile waits in a program of its
// own, and ImageMagick's import waiting for its click while it holds the display. The tmux
// sessions of its terminals live on.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { ACCENT, artifacts, findColourIn, launch, openTerminal, processesOf, screenshot, tmux, waitFor, xdotool } from './harness.mjs';

// The window's controls at its default size (1200 x 800 at the screen's corner).
const INSERT_IMAGE = { x: 975, y: 47 };
const SCREENSHOT = { x: 861, y: 127 };

// Non-interactive login shells (the tool lookups run one) wait in a `sleep` of their own once
// the test says so; the terminals' interactive shells, and the tmux lookup before, start at once.
const SLOW_LOOKUPS =
  'export PS1="$ "\ncase $- in *i*) ;; *) if [ -e "$HOME/hold" ]; then sleep 120; fi ;; esac\n';

// What is left of an application that has ended, beside the tmux server and the shells of its panes.
function leftBehind(home) {
  const servers = new Set(processesOf(home).filter((p) => /(^|\/)tmux /.test(p.cmd)).map((p) => p.pid));
  return processesOf(home).filter((p) => !servers.has(p.pid) && !servers.has(p.ppid));
}

async function expectEndedCleanly(run) {
  await waitFor('the application to exit', () => run.app.exited, 10000);
  // It ended as when its window closes, not killed by a signal.
  assert.deepEqual(run.app.exited, { code: 0, signal: null });
  assert.ok(run.app.stdout.includes('[Cleanup] Window destroyed, child processes will be killed\n'), run.app.stdout);
  await waitFor('only tmux to be left', () => leftBehind(run.home.home).length === 0, 20000).catch(() =>
    assert.deepEqual(leftBehind(run.home.home), []),
  );
}

const ENDINGS = [
  ['SIGTERM', (run) => run.app.child.kill('SIGTERM')],
  ['Quit', (run) => xdotool(run.x.display, 'key', 'super+q')],
  ['Close Window', (run) => xdotool(run.x.display, 'key', 'super+w')],
];

for (const [ending, end] of ENDINGS) {
  test(`${ending} while a tool lookup waits in its login profile leaves nothing of it running`, async () => {
    const run = await launch((e) => writeFileSync(join(e.HOME, '.bash_profile'), SLOW_LOOKUPS));
    try {
      const session = await openTerminal(run, 'ends');
      writeFileSync(join(run.home.home, 'hold'), '');
      // The accent-coloured tools menu at the top bar's right end asks a login shell for each tool.
      const file = join(artifacts, `exit-${ending.replace(' ', '-')}-bar.png`);
      const tools = await waitFor('the tools menu button', async () =>
        findColourIn(await screenshot(run.x.display, file), ACCENT, { x0: 800, y0: 25, w: 600, h: 40 }),
      );
      await xdotool(run.x.display, 'mousemove', String(tools.x), String(tools.y), 'click', '1');
      await waitFor('a lookup waiting in its profile', () => processesOf(run.home.home).some((p) => p.cmd === 'sleep 120'));

      await end(run);
      await expectEndedCleanly(run);
      assert.ok(tmux(run.env, 'ls', '-F', '#{session_name}').split('\n').includes(session));
    } finally {
      await run.close();
    }
  });
}

test('SIGTERM while import waits for its click ends import and the application', async () => {
  // No portal on the session bus: screenshots are taken with ImageMagick's import.
  const run = await launch((e) => {
    delete e.DBUS_SESSION_BUS_ADDRESS;
  });
  let click;
  try {
    await waitFor('the platform line', () => /\[Platform\] screenshot: ImageMagick import \(X11\)\n/.test(run.app.stdout));
    await openTerminal(run, 'grab');
    await xdotool(run.x.display, 'mousemove', String(INSERT_IMAGE.x), String(INSERT_IMAGE.y), 'click', '1');
    await new Promise((r) => setTimeout(r, 500));
    // import takes the display for itself as it starts (XGrabServer): the click that starts it
    // waits for the display too, so it is not waited for.
    click = spawn('xdotool', ['mousemove', String(SCREENSHOT.x), String(SCREENSHOT.y), 'click', '1'], {
      env: { ...process.env, DISPLAY: run.x.display },
      stdio: 'ignore',
    });
    await waitFor('import', () => processesOf(run.home.home).some((p) => /^import /.test(p.cmd)));
    // Long enough for the window to be waiting on the display too.
    await new Promise((r) => setTimeout(r, 1000));

    run.app.child.kill('SIGTERM');
    await expectEndedCleanly(run);
  } finally {
    click?.kill();
    await run.close();
  }
});

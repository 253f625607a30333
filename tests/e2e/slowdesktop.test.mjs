// Start-up while the desktop's services are slow: on a private system bus, the login manager
// and Avahi are started on demand and never come up, so every call to them waits for its time
// limit (D-Bus's 25 s for the sleep inhibitor). The window paints and a terminal works meanwhile.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { artifacts, findColour, launch, mainWindow, near, pixel, screenshot, tmux, waitFor, xdotool } from './harness.mjs';

const ACCENT = [38, 254, 20];

let run, x, env, app, bus;
const shot = (name) => screenshot(x.display, join(artifacts, name));

before(async () => {
  run = await launch(async (e) => {
    const dir = join(e.HOME, 'system-bus');
    const services = join(dir, 'services');
    mkdirSync(services, { recursive: true });
    const address = `unix:path=${join(dir, 'socket')}`;
    // Started by the bus on the first call, with the bus's environment (so the harness ends them
    // with the rest of the test home); they never take their names.
    for (const name of ['org.freedesktop.login1', 'org.freedesktop.Avahi'])
      writeFileSync(join(services, `${name}.service`), `[D-BUS Service]\nName=${name}\nExec=/bin/sleep 600\n`);
    writeFileSync(
      join(dir, 'bus.conf'),
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${address}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${services}</servicedir>
  <limit name="service_start_timeout">600000</limit>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
    <allow send_type="method_return"/><allow send_type="error"/><allow send_type="signal"/>
  </policy>
</busconfig>
`,
    );
    bus = spawn('dbus-daemon', ['--config-file', join(dir, 'bus.conf'), '--nofork', '--nopidfile', '--print-address'], {
      env: e, stdio: ['ignore', 'pipe', 'ignore'],
    });
    await new Promise((resolve, reject) => {
      bus.stdout.once('data', resolve);
      bus.once('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
    });
    e.DBUS_SYSTEM_BUS_ADDRESS = address;
  });
  ({ x, env, app } = run);
});

after(async () => {
  await run?.close();
  bus?.kill('SIGTERM');
});

test('the window paints and a terminal works while sleep prevention and the desktop probes wait', async () => {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () => findColour(await shot('slow-desktop-empty.png'), ACCENT), 60000);
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('slow-desktop-dialog.png'), button.x, button.y), ACCENT, 20), 60000);
  await xdotool(x.display, 'type', '--delay', '40', 'slow');
  await xdotool(x.display, 'key', 'Return');
  const session = await waitFor('the terminal handing over to tmux', () =>
    tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-slow-')), 60000);
  await waitFor('a client attached to it', () => tmux(env, 'list-clients', '-t', `=${session}`).trim() !== '');
  await xdotool(x.display, 'type', '--delay', '40', 'echo typed-$((6*7))');
  await xdotool(x.display, 'key', 'Return');
  await waitFor('the command to run', () => tmux(env, 'capture-pane', '-p', '-t', `=${session}:`).includes('typed-42'), 30000);
  await shot('slow-desktop-terminal.png');
  // All of that while the login manager had not answered.
  assert.ok(!/\[Power\]/.test(app.stdout + app.stderr), app.stdout + app.stderr);

  // The waits end on their own, and the start-up lines follow.
  await waitFor('the advertisement choice', () => app.stdout.includes('[Platform] advertisement: none'), 60000);
  await waitFor('the power line', () => app.stderr.includes('[Power] Failed to create display assertion (err=-'), 90000);
  assert.equal(app.exited, null);
});

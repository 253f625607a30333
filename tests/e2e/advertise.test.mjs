// The phone's discovery through Avahi: a private system bus and an avahi-daemon of the test's
// own, on the loopback interface only (IPv4, no wide area), so nothing leaves the machine. The
// application advertises its port and TXT items there, and brings the advertisement back after
// its publisher is killed.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { launch, waitFor } from './harness.mjs';

const run = promisify(execFile);
const dir = mkdtempSync(join(tmpdir(), 'quor-avahi-'));
const busAddress = `unix:path=${join(dir, 'system_bus')}`;
const children = [];
let skip = null;
let launched, app, port;

function daemon(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { text: '', child };
  child.stdout.on('data', (d) => (out.text += d));
  child.stderr.on('data', (d) => (out.text += d));
  children.push(child);
  return out;
}

async function browse() {
  const { stdout } = await run('avahi-browse', ['-rtp', '_quor-cam._tcp'], {
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: busAddress },
    timeout: 15000,
  });
  // =;interface;protocol;name;type;domain;host;address;port;"txt" "txt" ...
  return stdout
    .split('\n')
    .filter((l) => l.startsWith('=;'))
    .map((l) => {
      const f = l.split(';');
      // Names come with special bytes escaped as \DDD (decimal).
      const name = f[3].replace(/\\(\d{3})/g, (_, d) => String.fromCharCode(Number(d)));
      return { iface: f[1], name, port: Number(f[8]), txt: [...(f[9] ?? '').matchAll(/"([^"]*)"/g)].map((m) => m[1]) };
    });
}

before(async () => {
  writeFileSync(
    join(dir, 'bus.conf'),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>${busAddress}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
    <allow send_type="method_return"/><allow send_type="error"/><allow send_type="signal"/>
  </policy>
</busconfig>
`,
  );
  writeFileSync(
    join(dir, 'avahi.conf'),
    `[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
`,
  );
  const bus = daemon('dbus-daemon', ['--config-file', join(dir, 'bus.conf'), '--nofork', '--nopidfile'], process.env);
  const env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: busAddress };
  await waitFor('the private system bus', async () => (await run('dbus-send', ['--bus=' + busAddress, '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.GetId'])).stdout, 5000).catch(() => {
    skip = `dbus-daemon did not start: ${bus.text}`;
  });
  if (skip) return;
  // As root it would switch to the avahi user and chroot; the test keeps it as it is started.
  const avahi = daemon('avahi-daemon', ['-f', join(dir, 'avahi.conf'), '--no-drop-root', '--no-chroot', '--no-rlimits', '--no-proc-title'], env);
  await waitFor('avahi-daemon', () => avahi.text.includes('Server startup complete'), 10000).catch(() => {
    skip = `avahi-daemon did not start here: ${avahi.text.trim()}`;
  });
  if (skip) return;
  launched = await launch((e) => {
    e.DBUS_SYSTEM_BUS_ADDRESS = busAddress;
  });
  app = launched.app;
  const line = await waitFor('the advertisement line', () => /\[Bonjour\] Advertising _quor-cam\._tcp as "(.+)" on (\S+):(\d+)\n/.exec(app.stdout), 30000);
  port = Number(line[3]);
});

after(async () => {
  await launched?.close();
  for (const c of children.reverse()) c.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 500));
  rmSync(dir, { recursive: true, force: true });
});

test('the service is found through Avahi with the port and the TXT items', async (t) => {
  if (skip) return t.skip(skip);
  assert.match(app.stdout, /\[Platform\] advertisement: Avahi/);
  const { token } = await (await fetch(`http://127.0.0.1:${port}/auth/token`)).json();
  const found = await waitFor('the service in avahi-browse', async () => (await browse()).find((s) => s.port === port), 20000);
  assert.equal(found.iface, 'lo');
  assert.match(found.name, / Quorvantis$/);
  assert.ok(found.txt.includes(`apiPort=${port}`), found.txt.join(' '));
  assert.ok(found.txt.includes(`token=${token}`));
  assert.ok(found.txt.some((t) => /^ip=\d+\.\d+\.\d+\.\d+$/.test(t)));
});

test('a killed publisher is brought back by the health monitor', async (t) => {
  if (skip) return t.skip(skip);
  const { stdout } = await run('pgrep', ['-P', String(app.child.pid), '-f', 'avahi-publish-service']);
  const pid = Number(stdout.trim().split('\n')[0]);
  assert.ok(pid > 0);
  process.kill(pid, 'SIGKILL');
  // The monitor looks every 12 seconds.
  await waitFor('the restart', () => app.stdout.includes('[Bonjour Health] Successfully restarted Bonjour advertisement'), 30000);
  assert.ok(app.stdout.includes('[Bonjour Health] dns-sd process exited, restarting...'));
  const found = await waitFor('the service again', async () => (await browse()).find((s) => s.port === port), 20000);
  assert.ok(found.txt.includes(`apiPort=${port}`));
});

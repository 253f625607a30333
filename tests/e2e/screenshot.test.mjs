// Screenshot from the image menu in the real window, answered by a stand-in desktop portal on a
// private session bus: the picture lands in the workspace's screenshots folder and its path is
// typed into the terminal.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { artifacts, launch, openTerminal, root, screenshot, tmux, waitFor, xdotool } from './harness.mjs';

const portalDir = mkdtempSync(join(tmpdir(), 'quor-portal-'));
const children = [];
let run, x, env, app, session, skip = null;

function start(program, args, extraEnv = {}) {
  const child = spawn(program, args, { env: { ...process.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'inherit'] });
  const out = { text: '', child };
  child.stdout.on('data', (d) => (out.text += d));
  children.push(child);
  return out;
}

before(async () => {
  const bus = start('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address']);
  const address = await waitFor('the session bus', () => bus.text.split('\n')[0].trim() || null, 5000).catch(() => null);
  if (!address) return (skip = 'dbus-daemon did not start');
  const portal = start(join(root, 'tests/fakes/screenshot-portal'), [portalDir], { DBUS_SESSION_BUS_ADDRESS: address });
  if (!(await waitFor('the stand-in portal', () => portal.text.includes('ready'), 10000).catch(() => false)))
    return (skip = 'the stand-in portal did not start (python3-gi?)');
  run = await launch((e) => {
    e.DBUS_SESSION_BUS_ADDRESS = address;
  });
  ({ x, env, app } = run);
  session = await openTerminal(run, 'shot');
});

after(async () => {
  await run?.close();
  for (const c of children.reverse()) c.kill('SIGTERM');
  rmSync(portalDir, { recursive: true, force: true });
});

test('Screenshot in the image menu asks the portal and types the picture path', async (t) => {
  if (skip) return t.skip(skip);
  assert.match(app.stdout, /\[Platform\] screenshot: desktop portal\n/);
  const folder = join(run.home.home, 'Quorvantis', '.screenshots');
  const pane = () => tmux(env, 'capture-pane', '-p', '-t', `=${session}:`);
  const openMenuAndPickScreenshot = async () => {
    await xdotool(x.display, 'mousemove', '975', '47', 'click', '1'); // Insert Image
    await new Promise((r) => setTimeout(r, 500));
    await xdotool(x.display, 'mousemove', '861', '127', 'click', '1'); // its Screenshot row
  };

  await openMenuAndPickScreenshot();
  const typed = await waitFor('the picture path in the terminal', () => /\/\S+\/\.screenshots\/screenshot-\d+\.png/.exec(pane()));
  assert.ok(existsSync(typed[0]), typed[0]);
  assert.deepEqual(readdirSync(folder), [typed[0].split('/').pop()]);
  await screenshot(x.display, join(artifacts, 'shot-typed.png'));

  // Cancelled in the portal: no picture, nothing typed.
  writeFileSync(join(portalDir, 'cancel'), '');
  await openMenuAndPickScreenshot();
  await waitFor('the second request', () => readFileSync(join(portalDir, 'calls'), 'utf8').split('\n').length === 3);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(readdirSync(folder).length, 1);
  assert.equal(pane().match(/screenshot-\d+\.png/g).length, 1);
});

test('without a portal, X11 takes the picture with import; ending it without a picture cancels', async () => {
  const plain = await launch((e) => {
    delete e.DBUS_SESSION_BUS_ADDRESS;
  });
  try {
    await waitFor('the platform line', () => /\[Platform\] screenshot: ImageMagick import \(X11\)\n/.test(plain.app.stdout));
    await openTerminal(plain, 'imp');
    await xdotool(plain.x.display, 'mousemove', '975', '47', 'click', '1');
    await new Promise((r) => setTimeout(r, 500));
    // import takes the display for itself as it starts (XGrabServer): no synthetic input reaches
    // it, and a client waiting for the display's answer meanwhile waits until it ends. So the
    // click is not waited for, and the test ends import the way a failed pick ends it.
    const click = spawn('xdotool', ['mousemove', '861', '127', 'click', '1'], {
      env: { ...process.env, DISPLAY: plain.x.display },
      stdio: 'ignore',
    });
    const pid = await waitFor('import', async () => {
      try {
        return Number(execFileSync('pgrep', ['-P', String(plain.app.child.pid), '-f', '^import '], { encoding: 'utf8' }).trim());
      } catch {
        return null;
      }
    });
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    assert.equal(args.length, 2);
    assert.match(args[1], /\/Quorvantis\/\.screenshots\/screenshot-\d+\.png$/);
    process.kill(pid, 'SIGTERM');
    await waitFor('import to end', () => !existsSync(`/proc/${pid}`));
    await waitFor('the click to be done', () => click.exitCode !== null || click.kill());
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(readdirSync(join(plain.home.home, 'Quorvantis', '.screenshots')), []);
  } finally {
    await plain.close();
  }
});

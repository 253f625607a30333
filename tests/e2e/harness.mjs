// Runs the real application under a private Xvfb with a temporary HOME and a private tmux
// socket folder, and drives it the way a person would: keyboard and mouse through xdotool,
// eyes through screenshots.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const binary = process.env.QUOR_BINARY ?? join(root, 'build', 'quorvantis');
export const artifacts = join(root, 'build', 'test-results', 'e2e-artifacts');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 20000, stepMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// A private X server; -displayfd tells us which display number it took.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => xvfb.on('exit', resolve));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  const stop = async () => {
    if (xvfb.exitCode !== null || xvfb.signalCode !== null) return;
    xvfb.kill('SIGTERM');
    await Promise.race([exited, sleep(10000)]);
    if (xvfb.exitCode === null && xvfb.signalCode === null) {
      xvfb.kill('SIGKILL');
      await exited;
    }
  };
  return { display, stop, pid: xvfb.pid };
}

export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'quor-e2e-'));
  const tmuxDir = join(home, 'tmux-sockets');
  mkdirSync(tmuxDir, { recursive: true });
  // A plain login profile, so the terminal's shell starts the same way on every machine.
  writeFileSync(join(home, '.bash_profile'), 'export PS1="$ "\n');
  // Shells and web processes that are still ending may write into it while it goes, hence the
  // retries; a home that still will not go is left in the temporary folder rather than failing
  // a test that has passed.
  const remove = async () => {
    for (let attempt = 0; ; attempt++) {
      try {
        return rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch (e) {
        if (attempt === 10) return console.warn(`left ${home} behind: ${e.message}`);
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
  };
  return { home, tmuxDir, remove };
}

export function appEnv(display, { home, tmuxDir }, extra = {}) {
  const env = { ...process.env, DISPLAY: display, HOME: home, TMUX_TMPDIR: tmuxDir, SHELL: '/bin/bash', ...extra };
  delete env.TMUX;
  delete env.WAYLAND_DISPLAY;
  for (const k of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR']) delete env[k];
  return env;
}

export function tmux(env, ...args) {
  try {
    return execFileSync('tmux', args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return '';
  }
}

export function startApp(env) {
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const app = { child, stdout: '', stderr: '', exited: null };
  child.stdout.on('data', (d) => (app.stdout += d));
  child.stderr.on('data', (d) => (app.stderr += d));
  child.on('exit', (code, signal) => (app.exited = { code, signal }));
  app.stop = async () => {
    if (app.exited) return;
    child.kill('SIGTERM');
    await waitFor('the application to exit', () => app.exited, 10000).catch(async () => {
      child.kill('SIGKILL');
      await waitFor('the killed application to go', () => app.exited, 10000);
    });
  };
  return app;
}

// Every process of this user whose environment holds `HOME=home`: all that an application
// started in that home left running (its helpers, the shells of its terminals, the tmux server
// their start lines started and that server's panes), whoever its parent is now.
export function processesOf(home) {
  const mark = Buffer.from(`HOME=${home}\0`);
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`);
      if (!environ.subarray(0, mark.length).equals(mark) && !environ.includes(Buffer.concat([Buffer.from([0]), mark]))) continue;
      const cmd = readFileSync(`/proc/${entry}/cmdline`).toString().split('\0').filter(Boolean).join(' ');
      // The parent's pid is the fourth field, after the name in parentheses.
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      found.push({ pid: Number(entry), ppid, cmd });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Ends whatever still runs in that home, and waits until it has gone.
export async function endProcessesOf(home) {
  for (const { pid } of processesOf(home)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await waitFor('the processes of the test home to end', () => processesOf(home).length === 0, 10000).catch(() =>
    console.warn(`still running in ${home}: ${JSON.stringify(processesOf(home))}`),
  );
}

export async function xdotool(display, ...args) {
  const { stdout } = await run('xdotool', args, { env: { ...process.env, DISPLAY: display } });
  return stdout.trim();
}

// The display's clipboard (the CLIPBOARD selection), read and set as another program would.
export const clipboardOf = (display) =>
  execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
export function setClipboard(display, text) {
  const child = spawn('xclip', ['-i', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return new Promise((resolve) => child.on('exit', resolve));
}

// A press at `from`, moved through `via`, released at `to` ([x, y] each): a drag as a hand makes it.
export async function drag(display, from, via, to) {
  await xdotool(display, 'mousemove', String(from[0]), String(from[1]), 'mousedown', '1');
  await xdotool(display, 'mousemove', String(via[0]), String(via[1]));
  await xdotool(display, 'mousemove', String(to[0]), String(to[1]), 'mouseup', '1');
}

export async function mainWindow(display) {
  const ids = await waitFor('the window', async () =>
    (await xdotool(display, 'search', '--onlyvisible', '--name', '^Quorvantis$').catch(() => '')) || null,
  );
  return ids.split('\n')[0];
}

export async function screenshot(display, file) {
  mkdirSync(dirname(file), { recursive: true });
  await run('/usr/bin/import', ['-display', display, '-window', 'root', file]);
  return file;
}

// The colour at (x, y) of a PNG as [r, g, b].
export async function pixel(file, x, y) {
  const { stdout } = await run('/usr/bin/convert', [file, '-format', `%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]`, '-crop', `1x1+${x}+${y}`, 'info:']);
  return stdout.trim().split(',').map(Number);
}

export const near = (a, b, tolerance = 6) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

// The centre of the area painted in `rgb` (the accent-coloured button, say), or null.
export async function findColour(file, [r, g, b]) {
  const { stdout } = await run('/usr/bin/convert', [
    file, '-fuzz', '4%', '-fill', 'black', '+opaque', `rgb(${r},${g},${b})`, '-trim', '-format', '%w %h %X %Y', 'info:',
  ]);
  const [w, h, x, y] = stdout.trim().split(' ').map((v) => parseInt(v, 10));
  if (!(w > 1 && h > 1)) return null;
  return { x: x + Math.floor(w / 2), y: y + Math.floor(h / 2) };
}

// The same inside the region { x0, y0, w, h } of the PNG, in the whole picture's coordinates.
export async function findColourIn(file, rgb, { x0, y0, w, h }) {
  const part = file.replace(/\.png$/, '-region.png');
  await run('/usr/bin/convert', [file, '-crop', `${w}x${h}+${x0}+${y0}`, '+repage', part]);
  const at = await findColour(part, rgb);
  return at && { x: at.x + x0, y: at.y + y0 };
}

// Every pixel of the `geometry` crop (WxH+X+Y) of a PNG as { x, y, rgb }, x and y inside the crop.
export async function pixels(file, geometry) {
  const { stdout } = await run('/usr/bin/convert', [file, '-crop', geometry, '+repage', 'txt:-'], { maxBuffer: 1 << 24 });
  return stdout
    .split('\n')
    .slice(1)
    .filter(Boolean)
    .map((line) => {
      const [, x, y, r, g, b] = line.match(/^(\d+),(\d+):\s*\((\d+),(\d+),(\d+)/) ?? [];
      return { x: +x, y: +y, rgb: [+r, +g, +b] };
    });
}

// Runs of one colour down column x: the window's horizontal bands (menu bar, top bar, ...).
export async function bands(file, x, height) {
  const out = [];
  for (const p of await pixels(file, `1x${height}+${x}+0`)) {
    const last = out[out.length - 1];
    if (last && near(last.rgb, p.rgb, 2)) last.end = p.y;
    else out.push({ start: p.y, end: p.y, rgb: p.rgb });
  }
  return out.map((b) => ({ ...b, centre: Math.floor((b.start + b.end) / 2), height: b.end - b.start + 1 }));
}

// The x positions along row y (from x0, width w) whose colour stands out from `background`.
export async function marks(file, y, x0, w, background, tolerance = 30) {
  return (await pixels(file, `${w}x1+${x0}+${y}`)).filter((p) => !near(p.rgb, background, tolerance)).map((p) => p.x + x0);
}

// The accent colour: the tools menu's wordmark and the dialogs' main buttons.
export const ACCENT = [38, 254, 20];

// The window's top bar: the second band down a column (at 65 % of `width`) that crosses neither
// its controls nor its wordmark.
export async function topBar(file, width) {
  return (await bands(file, Math.round(width * 0.65), 200)).filter((b) => b.height > 10)[1] ?? null;
}

// The top bar's icon controls left of the accent-coloured tools menu, right to left, as the
// centres of their painted runs along the bar's middle row; null until the bar shows them.
export async function topBarControls(file, width) {
  const bar = await topBar(file, width);
  if (!bar) return null;
  const quor = await findColourIn(file, ACCENT, { x0: 700, y0: bar.start, w: width - 700, h: bar.height });
  if (!quor) return null;
  const xs = await marks(file, bar.centre, 700, quor.x - 700 - 40, bar.rgb, 20);
  const runs = [];
  for (const px of xs) {
    const last = runs[runs.length - 1];
    // Icons stand about 18 px apart; gaps inside one icon are narrower.
    if (last && px - last.end <= 14) last.end = px;
    else runs.push({ start: px, end: px });
  }
  if (runs.length < 5) return null;
  return runs.reverse().map((r) => ({ x: Math.round((r.start + r.end) / 2), y: bar.centre }));
}

// Opens a terminal named `name` from the empty view (the top bar's buttons show with one).
export async function openTerminal({ x, env }, name) {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () =>
    findColour(await screenshot(x.display, join(artifacts, `${name}-empty.png`)), ACCENT),
  );
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () =>
    !near(await pixel(await screenshot(x.display, join(artifacts, `${name}-dialog.png`)), button.x, button.y), ACCENT, 20),
  );
  await xdotool(x.display, 'type', '--delay', '40', name);
  await xdotool(x.display, 'key', 'Return');
  const made = await waitFor('the terminal tmux session', () =>
    tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith(`quor-desktop-${name}`)),
  );
  await waitFor('a client attached to it', () => tmux(env, 'list-clients', '-t', `=${made}:`).trim() !== '');
  return made;
}

// A private display, a temporary HOME and private tmux sockets, and the application started
// in them once `prepare(env)` has run; `close()` ends and removes all of it: the application,
// anything of it still running (whatever a failed test left waiting), the tmux server, the
// display and the home.
export async function launch(prepare = () => {}) {
  const x = await startXvfb();
  const home = makeHome();
  const env = appEnv(x.display, home);
  const close = async () => {
    await app?.stop();
    tmux(env, 'kill-server');
    await endProcessesOf(home.home);
    await x.stop();
    await home.remove();
  };
  let app;
  try {
    await prepare(env);
    app = startApp(env);
  } catch (e) {
    await close();
    throw e;
  }
  return { x, home, env, app, close };
}

// Uploads a picture of one flat colour under `name` as the phone does, to the companion server
// of a `launch()`ed application; answers the path it was stored at.
export async function uploadPhoto({ app, home }, name, rgb) {
  const port = Number((app.stdout.match(/\[Webcam Server\] Listening on \S+:(\d+)/) ?? [])[1]);
  const base = `http://127.0.0.1:${port}`;
  const { token } = await (await fetch(`${base}/auth/token`)).json();
  const picture = join(home.home, 'upload.jpg');
  await run('/usr/bin/convert', ['-size', '96x96', `xc:rgb(${rgb.join(',')})`, '-quality', '100', picture]);
  const form = new FormData();
  form.append('file', new Blob([readFileSync(picture)], { type: 'image/jpeg' }), name);
  const answer = await fetch(`${base}/files/upload`, { method: 'POST', body: form, headers: { authorization: `Bearer ${token}` } });
  const text = await answer.text();
  if (answer.status !== 200) throw new Error(`upload answered ${answer.status}: ${text}`);
  return JSON.parse(text).path;
}

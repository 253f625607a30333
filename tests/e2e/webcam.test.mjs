// The webcam panel in the real application: the window's page starts the capture through its
// command, and the preview shows the companion server's MJPEG stream (the fake ffmpeg's moving
// test picture) under the page's security policy.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { artifacts, findColour, launch, mainWindow, marks, near, pixel, root, screenshot, tmux, waitFor, xdotool } from './harness.mjs';

const run = promisify(execFile);
const BACKGROUND = [10, 10, 15];
const ACCENT = [38, 254, 20];
// The test picture's six bars, left to right.
const BARS = [
  ['red', [255, 0, 0]],
  ['green', [0, 255, 0]],
  ['yellow', [255, 255, 0]],
  ['blue', [0, 0, 255]],
  ['magenta', [255, 0, 255]],
  ['cyan', [0, 255, 255]],
];

let session, x, env, app;
const shot = (name) => screenshot(x.display, join(artifacts, name));

before(async () => {
  session = await launch((e) => {
    const programs = join(e.HOME, 'programs');
    mkdirSync(programs);
    symlinkSync(join(root, 'tests', 'fakes', 'ffmpeg'), join(programs, 'ffmpeg'));
    e.QUOR_PROGRAM_DIR = programs;
  });
  ({ x, env, app } = session);
});

after(() => session?.close());

// The colours along row y, as runs of one colour at least `min` pixels long.
async function runs(file, y, x0, width, min = 12) {
  const { stdout } = await run('/usr/bin/convert', [file, '-crop', `${width}x1+${x0}+${y}`, '+repage', 'txt:-'], {
    maxBuffer: 1 << 24,
  });
  const out = [];
  for (const line of stdout.split('\n').slice(1)) {
    const m = line.match(/^(\d+),\d+:\s*\((\d+),(\d+),(\d+)/);
    if (!m) continue;
    const rgb = [+m[2], +m[3], +m[4]];
    const last = out[out.length - 1];
    if (last && near(last.rgb, rgb, 40)) last.length++;
    else out.push({ x: x0 + +m[1], rgb, length: 1 });
  }
  return out.filter((r) => r.length >= min);
}

// The row of the preview where all six bars stand side by side, or null.
async function barsOnScreen(file) {
  const red = await findColour(file, [255, 0, 0]);
  if (!red) return null;
  for (const y of [red.y + 40, red.y + 60, red.y, red.y - 40]) {
    const seen = (await runs(file, y, 300, 800)).map((r) => BARS.find(([, c]) => near(c, r.rgb, 60))?.[0]).filter(Boolean);
    const names = BARS.map(([n]) => n);
    if (names.every((n, i) => seen.indexOf(n) >= 0 && (i === 0 || seen.indexOf(n) > seen.indexOf(names[i - 1])))) return y;
  }
  return null;
}

test('the webcam panel starts the capture and previews its stream', async () => {
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  // The feature buttons show once a terminal is open.
  const newTerminal = await waitFor('the New Terminal button', async () => findColour(await shot('webcam-empty.png'), ACCENT));
  await xdotool(x.display, 'mousemove', String(newTerminal.x), String(newTerminal.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () =>
    !near(await pixel(await shot('webcam-dialog.png'), newTerminal.x, newTerminal.y), ACCENT, 20),
  );
  await xdotool(x.display, 'type', '--delay', '40', 'cam');
  await xdotool(x.display, 'key', 'Return');
  await waitFor('the terminal', () => tmux(env, 'ls', '-F', '#{session_name}').includes('quor-desktop-cam'));

  // The webcam button is the first of the top bar's right-hand group.
  const button = await waitFor('the webcam button', async () => {
    const file = await shot('webcam-bar.png');
    let best = null;
    for (let y = 30; y <= 64; y++) {
      const xs = await marks(file, y, 760, 440, BACKGROUND, 40);
      if (xs.length && (!best || xs[0] < best.x)) best = { x: xs[0], y };
    }
    return best;
  });
  await xdotool(x.display, 'mousemove', String(button.x + 7), String(button.y + 2), 'click', '1');
  // The dialog's layer dims the terminal area beside it.
  await waitFor('the webcam panel', async () => !near(await pixel(await shot('webcam-opening.png'), 1000, 600), BACKGROUND, 3));

  // The panel's accent-coloured Start Streaming button (everything behind it is dimmed).
  const start = await waitFor('Start Streaming', async () => findColour(await shot('webcam-modal.png'), ACCENT));
  await xdotool(x.display, 'mousemove', String(start.x), String(start.y), 'click', '1');
  await waitFor('the capture to start', () => app.stdout.includes('[MJPEG] Started ffmpeg: device=0 res=1280x720 fps=30'));

  const first = await waitFor('the test picture in the preview', async () => {
    const file = await shot('webcam-preview.png');
    return (await barsOnScreen(file)) !== null ? file : null;
  }, 60000);
  assert.ok(app.stdout.includes('[Stream] Client connected'), app.stdout);
  // It is live: the picture moves between two looks.
  const moved = async () => {
    const later = await shot('webcam-preview-later.png');
    const { stderr } = await run('/usr/bin/compare', ['-metric', 'AE', '-fuzz', '10%', first, later, 'null:']).catch((e) => e);
    return Number(stderr) > 100;
  };
  await waitFor('the preview to change', moved, 30000, 500);
});

test('a stop from the phone reaches the open panel', async () => {
  const port = Number((app.stdout.match(/\[Webcam Server\] Listening on \S+:(\d+)/) ?? [])[1]);
  const base = `http://127.0.0.1:${port}`;
  const { token } = await (await fetch(`${base}/auth/token`)).json();
  const stopped = await fetch(`${base}/webcam/stop`, { method: 'POST', headers: { authorization: `Bearer ${token}` } });
  assert.deepEqual(await stopped.json(), { status: 'stopped' });
  // The panel's status poll sees it: the preview falls back to its text and the picture goes.
  await waitFor('the preview to stop', async () => (await barsOnScreen(await shot('webcam-stopped.png'))) === null, 20000);
  assert.deepEqual(await (await fetch(`${base}/webcam/status`)).json(), {
    running: false,
    settings: { audio_device: '0', framerate: 30, resolution: '1280x720', video_device: '0' },
  });
});

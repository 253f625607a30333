// The top bar's features in the real window: a voice command recorded from WebKit's stand-in
// microphone, transcribed by a stand-in transcriber and run in the terminal; a photo uploaded by
// the phone through the companion server, listed in the image menu with its thumbnail from the
// asset scheme and typed into the terminal; a missing AI tool's guide, whose documentation goes
// to the desktop's browser; a new project folder and queued commands, by keyboard.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { appendFileSync, chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import {
  ACCENT, artifacts, findColour, findColourIn, launch, mainWindow, near, pixel, root, screenshot, tmux, topBar, topBarControls,
  uploadPhoto, waitFor, xdotool,
} from './harness.mjs';

const exec = promisify(execFile);
const PHOTO = [255, 0, 255]; // the uploaded photo is one flat colour that nothing else paints
const WINDOW = { width: 1200, height: 800 };

let run, x, env, app, tmp, session;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');
const paneText = () => tmux(env, 'capture-pane', '-p', '-t', `=${session}:`);
const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });

const findIn = findColourIn;

// The centre of the reddish area (the record and stop buttons, whatever their pulse makes of
// their brightness) inside a region, or null.
async function findRedIn(file, { x0, y0, w, h }) {
  const { stdout } = await exec('/usr/bin/convert', [
    file, '-crop', `${w}x${h}+${x0}+${y0}`, '+repage',
    '-fx', '(u.r>0.3 && u.r>2*u.g && u.r>2*u.b) ? 1 : 0', '-trim', '-format', '%w %h %X %Y', 'info:',
  ]);
  const [bw, bh, bx, by] = stdout.trim().split(' ').map((v) => parseInt(v, 10));
  if (!(bw > 20 && bh > 20)) return null;
  return { x: x0 + bx + Math.floor(bw / 2), y: y0 + by + Math.floor(bh / 2) };
}


// The accent-coloured tools menu button at the top bar's right end, or null.
async function quorButton(file) {
  const bar = await topBar(file, WINDOW.width);
  return bar ? findIn(file, ACCENT, { x0: 700, y0: bar.start, w: WINDOW.width - 700, h: bar.height }) : null;
}

// Whether a dialog's dimmed layer lies over the terminal area.
const dimmed = async (file) => near(await pixel(file, 200, 600), [4, 4, 6], 3);

before(async () => {
  run = await launch((e) => {
    // The desktop's browser is a script that notes the addresses it is given; npm is one that
    // says what it was asked, so an install command runs without the network.
    const bin = join(e.HOME, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'browser'), '#!/bin/sh\nprintf "%s\\n" "$@" >> "$HOME/opened"\n', { mode: 0o755 });
    writeFileSync(join(bin, 'npm'), '#!/bin/sh\necho "npm was asked: $*"\n', { mode: 0o755 });
    appendFileSync(join(e.HOME, '.bash_profile'), 'export PATH="$HOME/bin:$PATH"\n');
    const apps = join(e.HOME, '.local', 'share', 'applications');
    mkdirSync(apps, { recursive: true });
    writeFileSync(
      join(apps, 'browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Browser\nExec=${join(bin, 'browser')} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    mkdirSync(join(e.HOME, '.config'));
    writeFileSync(join(e.HOME, '.config', 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=browser.desktop\n');

    // A private temporary folder holding a stand-in transcriber that hears "list files".
    tmp = join(e.HOME, 'tmp');
    mkdirSync(tmp, { mode: 0o700 });
    const transcriber = join(tmp, 'quorvantis-transcriber');
    copyFileSync(join(root, 'tests', 'fakes', 'transcriber'), transcriber);
    chmodSync(transcriber, 0o755);
    writeFileSync(`${transcriber}.stdout`, 'list files\n');
    // The media stack scans its plugins once per registry; one beside the build saves each
    // fresh HOME that scan.
    Object.assign(e, { TMPDIR: tmp, QUOR_MOCK_CAPTURE: '1', GST_REGISTRY_1_0: join(root, 'build', 'gstreamer-registry.bin') });
  });
  ({ x, env, app } = run);

  // One terminal, so the top bar shows its tools.
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () => findColour(await shot('features-empty.png'), ACCENT));
  await click(button);
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('features-dialog.png'), button.x, button.y), ACCENT, 20));
  await xdotool(x.display, 'type', '--delay', '40', 'features');
  await xdotool(x.display, 'key', 'Return');
  session = await waitFor('the terminal', () =>
    tmux(env, 'ls', '-F', '#{session_name}').split('\n').find((n) => n.startsWith('quor-desktop-features')),
  );
  await waitFor('a client on it', () => tmux(env, 'list-clients', '-t', `=${session}`).trim() !== '');
});

after(() => run?.close());

test('a spoken command is recorded, transcribed and run in the terminal, from the keyboard', async () => {
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('features-bar.png'), WINDOW.width));
  // Right to left: Projects, Voice Command.
  await click(controls[1]);
  const modal = { x0: 300, y0: 150, w: 600, h: 600 };
  const record = await waitFor('the record button', async () => findRedIn(await shot('voice-ready.png'), modal));
  // Each phase puts the keyboard on its next step: record, stop, then Send.
  await xdotool(x.display, 'key', 'Return');
  // Recording: the panel loses its example phrases and so its height, while the stop button
  // takes the record button's place, so a second click there stops.
  // The first recording on a machine waits for the media stack's plugin scan.
  const stop = await waitFor(
    'the stop button',
    async () => {
      const file = await shot('voice-recording.png');
      return near(await pixel(file, record.x, record.y + 150), [4, 4, 6], 3) && findRedIn(file, modal);
    },
    120000,
  );
  assert.ok(Math.abs(stop.x - record.x) <= 3 && Math.abs(stop.y - record.y) <= 3, JSON.stringify({ record, stop }));
  await new Promise((r) => setTimeout(r, 1500));
  await xdotool(x.display, 'key', 'Return');

  // The review card: the "Send" button in the accent colour.
  await waitFor('the suggestion', async () => findIn(await shot('voice-done.png'), ACCENT, { ...modal, x0: 600, w: 300 }), 30000);
  const audio = readFileSync(join(tmp, 'quorvantis-voice.m4a'));
  assert.ok(audio.length > 100, `recorded ${audio.length} bytes`);
  // The web view's default recording is MPEG-4 audio, which the speech recogniser reads.
  assert.equal(audio.subarray(4, 8).toString('latin1'), 'ftyp');
  assert.deepEqual(readFileSync(join(tmp, 'quorvantis-transcriber.audio')), audio);
  await xdotool(x.display, 'key', 'Return');
  await waitFor('ls -la in the terminal', () => /\$ ls -la\n(.*\n)*total \d+/.test(paneText()));
});

test('a photo uploaded by the phone is listed with its thumbnail and typed into the terminal', async () => {
  const port = Number((app.stdout.match(/\[Webcam Server\] Listening on \S+:(\d+)/) ?? [])[1]);
  assert.ok(port >= 3002 && port <= 3011, app.stdout);
  const stored = await upload('beach.jpg', PHOTO);
  assert.ok(existsSync(stored), stored);

  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('images-bar.png'), WINDOW.width));
  // Right to left: Projects, Voice, Queue, Starter Projects, Insert Image.
  await click(controls[4]);
  const menu = { x0: 500, y0: 60, w: 700, h: 420 };
  // The menu opens below the button, its right edge under the button's; its third row is
  // "QuorFiles", about 40 px per row below the bar.
  const quorFiles = { x: controls[4].x - 100, y: controls[4].y + 28 + 40 * 2 + 20 };
  await waitFor('the image menu', async () => near(await pixel(await shot('images-menu.png'), quorFiles.x, quorFiles.y), [26, 26, 35], 8));
  await click(quorFiles);
  const thumb = await waitFor('the received photo thumbnail', async () => findIn(await shot('images-files.png'), PHOTO, menu));
  await click(thumb);
  await waitFor('the path typed at the prompt', () => paneText().includes(stored));
});

const upload = (name, rgb) => uploadPhoto(run, name, rgb);

// The photo toasts stand in the window's bottom-right corner.
const TOASTS = { x0: WINDOW.width - 400, y0: WINDOW.height - 220, w: 400, h: 220 };

test('an uploaded name full of shell syntax is typed as one quoted word, from the toast and the menu; Enter runs none of it', async () => {
  tmux(env, 'send-keys', '-t', `=${session}:`, 'C-u');
  const CYAN = [0, 255, 255];
  const stored = await upload('$(touch${IFS}PWNED).jpg', CYAN);
  assert.ok(stored.endsWith('-$(touch${IFS}PWNED).jpg'), stored);
  const pwned = [join(run.home.home, 'PWNED'), join(run.home.home, 'Quorvantis', '.quorfiles', 'PWNED')];
  const word = `'${stored}'`;

  // From the toast; the keyboard is back in the terminal at once, so Enter runs the line.
  const toast = await waitFor('the photo toast', async () => findIn(await shot('pwned-toast.png'), CYAN, TOASTS));
  await click(toast);
  await waitFor('the quoted path at the prompt', () => paneText().includes(`$ ${word}`));
  await xdotool(x.display, 'key', 'Return');
  await waitFor('the shell to refuse to run a picture', () => /Permission denied/.test(paneText()));
  await shot('pwned-toast-run.png');

  // From the menu: the newest received file is the first row.
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('pwned-bar.png'), WINDOW.width));
  await click(controls[4]);
  const quorFiles = { x: controls[4].x - 100, y: controls[4].y + 28 + 40 * 2 + 20 };
  await waitFor('the image menu', async () => near(await pixel(await shot('pwned-menu.png'), quorFiles.x, quorFiles.y), [26, 26, 35], 8));
  await click(quorFiles);
  const menu = { x0: 500, y0: 60, w: 700, h: 420 };
  const thumb = await waitFor('the thumbnail', async () => findIn(await shot('pwned-files.png'), CYAN, menu));
  await click(thumb);
  await xdotool(x.display, 'type', '--delay', '40', ' ; echo after-insert');
  await xdotool(x.display, 'key', 'Return');
  await waitFor('the line run', () => /\nafter-insert\n/.test(paneText()));
  await shot('pwned-menu-run.png');
  assert.ok(paneText().includes(`${word} ; echo after-insert`), paneText());
  for (const file of pwned) assert.equal(existsSync(file), false, file);
});

test('a path with a blank and parentheses is typed usable: ls -la lists it', async () => {
  const BLUE = [0, 0, 255];
  tmux(env, 'send-keys', '-t', `=${session}:`, 'C-u', 'clear', 'Enter');
  await waitFor('a clear screen', () => paneText().trim() === '$');
  // The terminal still has the keyboard from the last insert.
  await xdotool(x.display, 'type', '--delay', '40', 'ls -la ');
  const stored = await upload('my shot (1).jpg', BLUE);
  const toast = await waitFor('the photo toast', async () => findIn(await shot('blank-toast.png'), BLUE, TOASTS));
  await click(toast);
  // Keys typed after the click could overtake it: they wait for the path.
  await waitFor('the path at the prompt', () => paneText().includes(`'${stored}'`));
  await xdotool(x.display, 'type', '--delay', '40', '; echo "rc=$?"');
  await xdotool(x.display, 'key', 'Return');
  await waitFor('ls to answer', () => /\nrc=\d+\n/.test(paneText()));
  await shot('blank-ls.png');
  assert.match(paneText(), /\nrc=0\n/);
  assert.ok(paneText().includes('my shot (1).jpg'), paneText());
  assert.ok(paneText().includes(`$ ls -la '${stored}'`), paneText());
});

test("a missing tool's guide opens its documentation in the desktop's browser and runs its install command", async () => {
  // An empty command line: the photo's path was typed there without a line end.
  tmux(env, 'send-keys', '-t', `=${session}:`, 'C-u');
  const quor = await waitFor('the tools menu button', async () => quorButton(await shot('tools-bar.png')));
  await click(quor);
  // The menu lies below the button, aligned to its right edge; "Gemini CLI" is its fourth row.
  const gemini = { x: quor.x - 150, y: quor.y + 244 };
  await waitFor('the tools menu', async () => near(await pixel(await shot('tools-menu.png'), gemini.x, gemini.y), [26, 26, 35], 12));
  await click(gemini);
  await waitFor('the install guide', async () => dimmed(await shot('tools-guide.png')));

  // The keyboard starts on "Copy Install Command"; "View Documentation" is two steps on.
  await xdotool(x.display, 'key', 'Tab', 'Tab', 'Return');
  const opened = join(run.home.home, 'opened');
  await waitFor("the documentation in the desktop's browser", () => existsSync(opened) && readFileSync(opened, 'utf8'));
  assert.equal(readFileSync(opened, 'utf8'), 'https://github.com/google-gemini/gemini-cli\n');

  await xdotool(x.display, 'key', 'shift+Tab', 'Return');
  await waitFor('the install command in the terminal', () => paneText().includes('npm was asked: install -g @google/gemini-cli'));
  await waitFor('the guide to close', async () => !(await dimmed(await shot('tools-closed.png'))));
});

test('a new project folder is entered, and queued commands are sent all, from the keyboard', async () => {
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('folders-bar.png'), WINDOW.width));
  // Right to left: Projects, Voice, Queue.
  await click(controls[0]);
  // The "Create" button shows once the list is there; the keyboard is then in the name field.
  const modal = { x0: 300, y0: 150, w: 600, h: 500 };
  await waitFor('the projects dialog', async () => findIn(await shot('folders-open.png'), ACCENT, modal));
  await xdotool(x.display, 'type', '--delay', '40', '  new app ');
  await xdotool(x.display, 'key', 'Return');
  const folder = join(run.home.home, 'Quorvantis', 'new app');
  await waitFor('the terminal in the new folder', () =>
    tmux(env, 'display-message', '-p', '-t', `=${session}:`, '#{pane_current_path}').trim() === folder,
  );
  await waitFor('the dialog to close', async () => !(await dimmed(await shot('folders-closed.png'))));

  await click(controls[2]);
  await waitFor('the queue dialog', async () => findIn(await shot('queue-open.png'), ACCENT, modal));
  for (const command of ['echo one', 'echo two']) {
    await xdotool(x.display, 'type', '--delay', '40', command);
    await xdotool(x.display, 'key', 'Return');
  }
  // From the field: Add, each row's command, "Send now" and "Remove", "Send Next", "Send All".
  await xdotool(x.display, 'key', ...Array(9).fill('Tab'), 'Return');
  await waitFor('both commands run in order', () => /\$ echo one\none\n(.*\n)*\$ echo two\ntwo\n/.test(paneText()));
  await shot('queue-sent.png');
  // Its Send All went with the emptied queue, and the keyboard to the field: a command typed
  // next is queued, and sent with its row's "Send now" (past "Add" and the row's own field).
  await xdotool(x.display, 'type', '--delay', '40', 'echo three');
  await xdotool(x.display, 'key', 'Return', 'Tab', 'Tab', 'Tab', 'Return');
  await waitFor('the command typed after Send All to run', () => /\$ echo two\ntwo\n(.*\n)*\$ echo three\nthree\n/.test(paneText()));
  // The row went with its button, the keyboard to the field again: back past the two tabs to the
  // close mark.
  await xdotool(x.display, 'key', 'shift+Tab', 'shift+Tab', 'shift+Tab', 'Return');
  await waitFor('the queue to close', async () => !(await dimmed(await shot('queue-closed.png'))));
});

test('a screenshot that cannot be stored and a refused folder name each say why', async () => {
  // A file where the screenshots folder belongs: the capture fails before the desktop is asked.
  const screenshots = join(run.home.home, 'Quorvantis', '.screenshots');
  rmSync(screenshots, { recursive: true, force: true });
  mkdirSync(join(run.home.home, 'Quorvantis'), { recursive: true });
  writeFileSync(screenshots, 'not a folder');
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('fail-bar.png'), WINDOW.width));
  await click(controls[4]);
  const screenshotRow = { x: controls[4].x - 100, y: controls[4].y + 28 + 40 + 20 };
  await waitFor('the image menu', async () => near(await pixel(await shot('fail-menu.png'), screenshotRow.x, screenshotRow.y), [26, 26, 35], 8));
  await click(screenshotRow);
  // The notices stand in the bottom-left corner, on the menus' colour (here in a notice's margin).
  await waitFor('the notice', async () => near(await pixel(await shot('fail-screenshot.png'), 30, WINDOW.height - 30), [26, 26, 35], 6));
  rmSync(screenshots);

  await click(controls[0]);
  const modal = { x0: 300, y0: 80, w: 600, h: 600 };
  await waitFor('the projects dialog', async () => findIn(await shot('fail-projects.png'), ACCENT, modal));
  await xdotool(x.display, 'type', '--delay', '40', "it's new");
  await xdotool(x.display, 'key', 'Return');
  await waitFor('the rule, in the danger colour', async () => findIn(await shot('fail-folder.png'), [255, 77, 77], modal));
  assert.equal(existsSync(join(run.home.home, 'Quorvantis', "it's new")), false);
  // Mended, the name goes through.
  await xdotool(x.display, 'key', 'ctrl+a');
  await xdotool(x.display, 'type', '--delay', '40', 'its new');
  await xdotool(x.display, 'key', 'Return');
  await waitFor('the dialog to close', async () => !(await dimmed(await shot('fail-folder-closed.png'))));
  assert.ok(existsSync(join(run.home.home, 'Quorvantis', 'its new')));
});

test('the request log stands beside an open dialog, which stays in reach', async () => {
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('log-bar.png'), WINDOW.width));
  await click(controls[0]);
  await waitFor('the projects dialog', async () => findIn(await shot('log-projects.png'), ACCENT, { x0: 300, y0: 80, w: 600, h: 600 }));
  await xdotool(x.display, 'key', 'super+shift+d');
  // The panel's left border, a light line where the terminal and the dimmed layer are dark.
  const logShown = async (file) => (await pixel(file, WINDOW.width - 520, 600)).every((v) => v > 25);
  await waitFor('the log beside the dialog', async () => logShown(await shot('log-open.png')));
  // The dialog moves into the part of the window the log leaves, all of it in reach.
  // "Create" is the accent button at the dialog's right end (the folder icons are at its left).
  const create = await waitFor('the dialog beside the log', async () =>
    findIn(await shot('log-beside-dialog.png'), ACCENT, { x0: 400, y0: 80, w: WINDOW.width - 520 - 400, h: 600 }),
  );
  assert.ok(create.x < WINDOW.width - 520, JSON.stringify(create));
  await xdotool(x.display, 'type', '--delay', '40', 'beside log');
  // The page takes keys and clicks in queues of their own: a click can overtake keys typed before
  // it. Keys keep their order, so once the field's whole text is on the clipboard, all of it is there.
  await xdotool(x.display, 'key', 'ctrl+a', 'ctrl+c');
  await waitFor('the name in the field', () => clipboard() === 'beside log');
  await click(create);
  await waitFor('the folder', () => existsSync(join(run.home.home, 'Quorvantis', 'beside log')));
  await xdotool(x.display, 'key', 'super+shift+d');
  await waitFor('the log to close', async () => !(await logShown(await shot('log-closed.png'))));
});

test('a queue of eight keeps Send All in view', async () => {
  const controls = await waitFor('the top bar tools', async () => topBarControls(await shot('eight-bar.png'), WINDOW.width));
  await click(controls[2]);
  const modal = { x0: 300, y0: 80, w: 600, h: WINDOW.height - 80 };
  await waitFor('the queue dialog', async () => findIn(await shot('eight-open.png'), ACCENT, modal));
  for (let k = 1; k <= 8; k++) {
    await xdotool(x.display, 'type', '--delay', '20', `echo eight-${k}`);
    await xdotool(x.display, 'key', 'Return');
  }
  // The page takes keys and clicks in queues of their own, and under load a click on Send All can
  // overtake the last commands typed. Keys keep their order: once a mark typed after them is on
  // the clipboard, all eight are in the queue.
  await xdotool(x.display, 'type', '--delay', '20', 'all-typed');
  await xdotool(x.display, 'key', 'ctrl+a', 'ctrl+c', 'BackSpace');
  await waitFor('the keys typed', () => clipboard() === 'all-typed');
  // Send All: the accent button in the dialog's lower half, whole within the window.
  const sendAll = await waitFor('Send All', async () =>
    findIn(await shot('eight-queue.png'), ACCENT, { ...modal, y0: 400, h: WINDOW.height - 400 - 8 }),
  );
  await click(sendAll);
  await waitFor('all eight run in order', () => /eight-1\n(.*\n)*eight-8\n/.test(paneText()), 30000);
  await shot('eight-sent.png');
  assert.ok(paneText().indexOf('\neight-1\n') < paneText().indexOf('\neight-8\n'));
});

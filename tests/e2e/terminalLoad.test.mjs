// Terminals under a flood in the real window: Ctrl+C brings the prompt back on screen, and a
// second pane keeps answering keys while the first floods. What is checked is the screen: the
// prompt carries a magenta block, and the second pane runs a loop that paints a blue block per key.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { join } from 'node:path';

import {
  artifacts, bands, findColour, launch, mainWindow, marks, near, pixel, screenshot, sleep, xdotool,
} from './harness.mjs';

const run = promisify(execFile);
const ACCENT = [38, 254, 20];
const MARK = [192, 132, 252]; // the theme's magenta, behind the prompt
const BLUE = [96, 165, 250];
const WINDOW = { width: 1200, height: 800 };

let app, x;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const type = async (text) => {
  await xdotool(x.display, 'key', 'ctrl+u'); // whatever a stall's key left on the line
  await xdotool(x.display, 'type', '--delay', '10', text);
  await xdotool(x.display, 'key', 'Return');
};
// The pointer stays off the page: over a web view, WebKitGTK under Xvfb can stop running the
// page until the next input event.
const park = () => xdotool(x.display, 'mousemove', '1350', '950');

// Waits for a screenshot that satisfies `check`. A page stalled as above gets the key `nudge`
// every few seconds (typed input is what wakes it); a pane that waits for output that never comes
// stays stuck all the same.
async function onScreen(what, check, timeoutMs = 60000, nudge = 'x') {
  const end = Date.now() + timeoutMs;
  for (let i = 0; Date.now() < end; i++) {
    const file = await shot(`load-${what.replace(/\W+/g, '-')}.png`);
    if (await check(file)) return file;
    if (i % 10 === 9) await xdotool(x.display, 'key', nudge);
    await sleep(300);
  }
  throw new Error(`timed out waiting for ${what}`);
}
// Whether the colour shows in the window between `fromX` and `toX`.
const showsIn = async (file, rgb, fromX = 0, toX = WINDOW.width) => {
  const part = file.replace(/\.png$/, '-part.png');
  await run('/usr/bin/convert', [file, '-crop', `${toX - fromX}x${WINDOW.height}+${fromX}+0`, '+repage', part]);
  return (await findColour(part, rgb)) !== null;
};

before(async () => {
  app = await launch((e) => {
    // Plain shells throughout: the tmux lookup's login shell never finishes.
    writeFileSync(
      join(e.HOME, '.bash_profile'),
      'export PS1="\\[\\e[45m\\]    \\[\\e[0m\\] $ "\ncase $- in *i*) ;; *) while :; do sleep 1; done ;; esac\n',
    );
  });
  ({ x } = app);
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await onScreen('the New Terminal button', (f) => findColour(f, ACCENT), 120000, 'shift');
  const at = await findColour(button, ACCENT);
  await xdotool(x.display, 'mousemove', String(at.x), String(at.y), 'click', '1');
  await onScreen('the New Terminal dialog', async (f) => !near(await pixel(f, at.x, at.y), ACCENT, 20), 60000, 'shift');
  await xdotool(x.display, 'type', '--delay', '40', 'flood');
  await xdotool(x.display, 'key', 'Return');
  await park();
  await onScreen('the first prompt', (f) => showsIn(f, MARK));
});

after(() => app?.close());

test('Ctrl+C while yes floods the terminal brings the prompt back on screen', async () => {
  for (let round = 0; round < 3; round++) {
    await type('yes');
    await onScreen('the flood covering the prompt', async (f) => !(await showsIn(f, MARK)));
    await sleep(1000);
    await xdotool(x.display, 'key', 'ctrl+c');
    await onScreen('the prompt after Ctrl+C', (f) => showsIn(f, MARK), 30000);
  }
  // The shell is there, not just its picture: it runs the next command.
  await type('printf "\\e[44m    \\e[0m\\n"');
  await onScreen('the command after the flood', (f) => showsIn(f, BLUE));
  await type('clear');
});

test('a second pane echoes keys while the first floods', async () => {
  // A second terminal through the tab bar's "+"; the view is split, the new pane on the right.
  const file = await shot('load-tabs.png');
  const tabBar = (await bands(file, Math.round(WINDOW.width * 0.65), 200)).filter((b) => b.height > 10)[2];
  const plus = (await marks(file, tabBar.centre, 0, WINDOW.width, tabBar.rgb)).pop();
  await xdotool(x.display, 'mousemove', String(plus), String(tabBar.centre), 'click', '1');
  await onScreen('the second dialog', (f) => findColour(f, ACCENT), 60000, 'shift');
  await xdotool(x.display, 'type', '--delay', '40', 'echo');
  await xdotool(x.display, 'key', 'Return');
  await park();
  await onScreen('the second prompt', (f) => showsIn(f, MARK, WINDOW.width / 2));
  // Each key paints a block: blue for "a", nothing for anything else (the screen is cleared).
  await type(`while IFS= read -rsn1 k; do printf '\\e[H\\e[2J'; [ "$k" = a ] && printf '\\e[44m    \\e[0m'; done`);
  // Under a flood a clicked pane takes the keyboard on a later frame, and keys sent before then go
  // to the pane that had it: the click and the keys are repeated until their effect shows.
  const inPane = async (px, what, keys, check, nudge = 'x') => {
    for (let tries = 1; ; tries++) {
      await xdotool(x.display, 'mousemove', String(px), String(WINDOW.height / 2), 'click', '1');
      await park();
      await keys();
      try {
        return await onScreen(what, check, 15000, nudge);
      } catch (e) {
        if (tries === 4) throw e;
      }
    }
  };
  const leftPane = WINDOW.width / 4;
  const rightPane = (WINDOW.width * 3) / 4;
  await inPane(leftPane, 'the first pane flooding', () => type('yes'), async (f) => !(await showsIn(f, MARK, 0, WINDOW.width / 2)));
  await inPane(rightPane, 'the blue block in the second pane', () => xdotool(x.display, 'key', 'a'), (f) => showsIn(f, BLUE, WINDOW.width / 2), 'a');
  for (let round = 0; round < 3; round++) {
    await xdotool(x.display, 'key', 'b');
    await onScreen('the second pane cleared', async (f) => !(await showsIn(f, BLUE)), 20000, 'b');
    await xdotool(x.display, 'key', 'a');
    await onScreen('the blue block in the second pane', (f) => showsIn(f, BLUE, WINDOW.width / 2), 20000, 'a');
  }
  // The first pane was flooding all along, and still answers Ctrl+C.
  assert.equal(await showsIn(await shot('load-still-flooding.png'), MARK, 0, WINDOW.width / 2), false);
  await inPane(leftPane, 'the first prompt back', () => xdotool(x.display, 'key', 'ctrl+c'), (f) => showsIn(f, MARK, 0, WINDOW.width / 2));
});

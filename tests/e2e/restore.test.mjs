// The main road for real: a tmux session made on this machine is offered at start-up, restored
// into a terminal whose shell hands over to tmux, joined by a second terminal side by side, and
// outlives the panes when they close.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { join } from 'node:path';

import {
  artifacts, bands, findColour, launch, mainWindow, marks, near, pixel, pixels, screenshot, tmux, waitFor, xdotool,
} from './harness.mjs';

const ACCENT = [38, 254, 20];
const WINDOW = { width: 1200, height: 800 };
const EXISTING = 'quor-desktop-work-t1abc';

let run, x, env, app;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const clients = (name) => tmux(env, 'list-clients', '-t', `=${name}`).trim();
const sessions = () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').filter(Boolean);
const click = (p) => xdotool(x.display, 'mousemove', String(p.x), String(p.y), 'click', '1');

// The top bar and the tab bar: the first two bands of the page below the menu bar, read down a
// column that crosses neither the top bar's controls (right) nor its wordmark (centre).
async function layout(file) {
  const b = (await bands(file, Math.round(WINDOW.width * 0.65), 200)).filter((band) => band.height > 10);
  const [, topBar, tabBar] = b;
  return { topBar, tabBar };
}

async function dialogUp(name) {
  return waitFor('the New Terminal dialog', async () => findColour(await shot(name), ACCENT));
}

before(async () => {
  run = await launch((e) => {
    tmux(e, 'new-session', '-d', '-s', EXISTING, '-x', '80', '-y', '24');
  });
  ({ x, env, app } = run);
  assert.deepEqual(sessions(), [EXISTING]);
});

after(() => run?.close());

test('the session is offered at start-up and restored from the keyboard', async () => {
  const win = await mainWindow(x.display);
  await dialogUp('restore-offer.png');
  await xdotool(x.display, 'windowfocus', '--sync', win);
  // From the title field back to the row (its discard control shows only under the pointer).
  await xdotool(x.display, 'key', '--delay', '150', 'shift+Tab', 'Return');
  await waitFor('a client attached to the restored session', () => clients(EXISTING) !== '');
  assert.deepEqual(sessions(), [EXISTING]);
});

test("the tab's origin icon is drawn as a glyph, not as the missing-glyph box", async () => {
  // The restored tab: the desktop glyph, then its label in the accent colour.
  const file = await waitFor('the restored tab', async () => {
    const f = await shot('tab-icon.png');
    const { tabBar } = await layout(f);
    return (await marks(f, tabBar.centre, 0, 300, tabBar.rgb)).length > 0 ? f : null;
  });
  const { tabBar } = await layout(file);
  const first = (await marks(file, tabBar.centre, 0, 300, tabBar.rgb))[0];
  // The glyph is a grey-blue monitor. A box for a missing glyph would be drawn in the tab's own
  // text colour, the accent green, and the label after it is green too.
  const icon = await pixels(file, `16x16+${first - 2}+${tabBar.centre - 8}`);
  const painted = icon.filter(({ rgb: [r, g, b] }) => r > 60 && Math.abs(g - r) < 40 && Math.abs(b - r) < 60);
  assert.ok(painted.length >= 8, `only ${painted.length} glyph pixels at x=${first}, y=${tabBar.centre}`);
});

test('a second terminal joins it side by side', async () => {
  let file = await shot('one-terminal.png');
  const { tabBar } = await layout(file);
  // The tab bar ends with its "+" control.
  const plus = (await marks(file, tabBar.centre, 0, WINDOW.width, tabBar.rgb)).pop();
  await click({ x: plus, y: tabBar.centre });
  await dialogUp('second-dialog.png');
  await xdotool(x.display, 'type', '--delay', '40', 'second');
  await xdotool(x.display, 'key', 'Return');
  const second = await waitFor('the second session', () => sessions().find((n) => n.startsWith('quor-desktop-second-')));
  await waitFor('a client on the second session', () => clients(second) !== '');

  // Split is the starting view: the two panes share the width, with a divider between them.
  const middle = tabBar.end + 200;
  file = await waitFor('two panes side by side', async () => {
    const f = await shot('split.png');
    const lines = await marks(f, middle, WINDOW.width / 2 - 20, 40, await pixel(f, 5, middle), 8);
    return lines.length > 0 ? f : null;
  });
  assert.ok(file);
});

test('closing the panes leaves their tmux sessions alive', async () => {
  const file = await shot('before-close.png');
  const { topBar } = await layout(file);
  // "Close all tabs" follows the view toggle in the top bar.
  const controls = await marks(file, topBar.centre, 0, 200, topBar.rgb);
  const closeAll = controls.find((cx) => cx > controls[0] + 24);
  await click({ x: closeAll + 3, y: topBar.centre });
  await waitFor('the clients to detach', () => sessions().every((n) => clients(n) === ''));
  assert.equal(sessions().length, 2);
  assert.ok(sessions().includes(EXISTING));
  assert.ok(!near(await pixel(await shot('closed.png'), 5, 5), [0, 0, 0]));
});

// Tooltips in the real window: they are the page's own, and the name of "+" does not stay on
// screen once a new tab has pushed "+" from under a pointer that did not move.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { artifacts, findColour, launch, mainWindow, marks, near, pixel, pixels, screenshot, sleep, tmux, waitFor, xdotool } from './harness.mjs';

const ACCENT = [38, 254, 20];
const TOOLTIP = [26, 26, 35]; // a tooltip's background
const STRIP_ROW = 87; // the middle of the tab strip
// Under the tab strip, where a tooltip of "+" or of a tab is drawn.
const UNDER_STRIP = { x0: 0, y0: 106, w: 600, h: 30 };

let run, x, env;
const shot = (name) => screenshot(x.display, join(artifacts, name));
const sessions = () => tmux(env, 'ls', '-F', '#{session_name}').split('\n').filter(Boolean);

async function tooltipUnderStrip(file) {
  const { x0, y0, w, h } = UNDER_STRIP;
  return (await pixels(file, `${w}x${h}+${x0}+${y0}`)).some((p) => near(p.rgb, TOOLTIP, 2));
}

// "+" is the last mark along the tab strip's middle row: the horizontal stroke of its cross.
async function plusButton(file) {
  const strip = await pixel(file, 1100, STRIP_ROW);
  const xs = await marks(file, STRIP_ROW, 0, 600, strip, 40);
  return xs.length === 0 ? null : { x: xs[xs.length - 1] - 3, y: STRIP_ROW };
}

async function newTerminal(name) {
  await xdotool(x.display, 'type', '--delay', '40', name);
  await xdotool(x.display, 'key', 'Return');
  await waitFor(`the terminal ${name}`, () => sessions().some((n) => n.startsWith(`quor-desktop-${name}`)));
}

before(async () => {
  run = await launch();
  ({ x, env } = run);
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  const button = await waitFor('the New Terminal button', async () => findColour(await shot('tips-empty.png'), ACCENT));
  await xdotool(x.display, 'mousemove', String(button.x), String(button.y), 'click', '1');
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('tips-dialog.png'), button.x, button.y), ACCENT, 20));
  await newTerminal('one');
});

after(() => run?.close());

test('the name of "+" shows under it, and goes when a new tab pushes "+" aside', async () => {
  const plus = await waitFor('"+"', async () => plusButton(await shot('tips-strip.png')));
  // Two moves, so the page sees the pointer arrive over "+".
  await xdotool(x.display, 'mousemove', String(plus.x - 1), String(plus.y));
  await xdotool(x.display, 'mousemove', String(plus.x), String(plus.y));
  await waitFor('the tooltip "New tab"', async () => tooltipUnderStrip(await shot('tips-new-tab.png')));

  const strip = await pixel(await shot('tips-strip.png'), 1100, STRIP_ROW);
  await xdotool(x.display, 'click', '1');
  // The dialog's layer dims the strip.
  await waitFor('the New Terminal dialog', async () => !near(await pixel(await shot('tips-plus-dialog.png'), 1100, STRIP_ROW), strip, 2));
  await newTerminal('two');
  const moved = await waitFor('"+" to move', async () => {
    const p = await plusButton(await shot('tips-two-tabs.png'));
    return p && p.x > plus.x + 40 ? p : null;
  });
  // The pointer rests where "+" was, now over the new tab; give a stale tooltip time to show.
  await sleep(1500);
  const file = await shot('tips-after.png');
  assert.equal(await tooltipUnderStrip(file), false, `a tooltip is left under the strip (+ now at ${moved.x})`);
});

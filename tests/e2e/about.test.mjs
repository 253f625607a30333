// The About box in the real window, opened from the menu bar as a user would: it shows the
// application's icon (its green letter on black), not the icon theme's missing-image mark.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { ACCENT, artifacts, findColourIn, launch, mainWindow, near, pixel, screenshot, waitFor, xdotool } from './harness.mjs';

// The menu bar's first title and the first item of its menu, in the window at the screen's corner.
const APP_MENU = { x: 43, y: 12 };
const ABOUT = { x: 87, y: 37 };
// A GTK menu's light panel.
const MENU = [255, 255, 255];

let run;

before(async () => {
  run = await launch();
});

after(() => run?.close());

test('the About box shows the application icon', async () => {
  const { x } = run;
  const win = await mainWindow(x.display);
  await xdotool(x.display, 'windowfocus', '--sync', win);
  // The menu bar's first menu is the application's; its first item is About. A click that comes
  // before the menu bar can take it does nothing, and is made again.
  const about = await waitFor('the About box', async () => {
    const found = await xdotool(x.display, 'search', '--onlyvisible', '--name', '^About ').catch(() => '');
    if (found) return found.split('\n')[0];
    await xdotool(x.display, 'mousemove', String(APP_MENU.x), String(APP_MENU.y), 'click', '1');
    await waitFor('the application menu', async () => near(await pixel(await screenshot(x.display, join(artifacts, 'about-menu.png')), ABOUT.x, ABOUT.y), MENU, 20), 3000).catch(() => {});
    await xdotool(x.display, 'mousemove', String(ABOUT.x), String(ABOUT.y), 'click', '1');
    return null;
  });
  const geometry = await xdotool(x.display, 'getwindowgeometry', '--shell', about);
  const box = Object.fromEntries(geometry.split('\n').map((l) => l.split('=')));
  const file = await screenshot(x.display, join(artifacts, 'about.png'));
  const icon = await findColourIn(file, ACCENT, { x0: Number(box.X), y0: Number(box.Y), w: Number(box.WIDTH), h: Number(box.HEIGHT) });
  assert.ok(icon !== null, `no icon in the About box (${file})`);
});

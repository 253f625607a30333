import { test } from './fixtures/bridge';
import { HARDWARE_GL, webglLaunch } from './fixtures/webgl';
import { CYCLES, PANES, openAndCloseCycles } from './paneMemory';
import { answerTerminalCommands } from './terminalHelpers';

// As on a graphics card (Chromium's software WebGL, the window's GL named as a card's): the first
// panes draw with WebGL, those past the cap with the DOM renderer.
test.use({ launchOptions: webglLaunch });

test(`${PANES} panes opened and closed ${CYCLES} times leave nothing behind, the first drawn with WebGL`, async ({
  bridge,
}) => {
  test.setTimeout(300_000);
  answerTerminalCommands(bridge);
  bridge.handle('shell:gl_renderer', HARDWARE_GL);
  await openAndCloseCycles(await bridge.open(), bridge, { webgl: true });
});

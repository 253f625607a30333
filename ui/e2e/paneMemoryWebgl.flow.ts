import { test } from './fixtures/bridge';
import { chromiumLaunch } from './fixtures/chromium';
import { CYCLES, PANES, openAndCloseCycles } from './paneMemory';
import { answerTerminalCommands } from './terminalHelpers';

// Chromium's software WebGL, as the window's view has it without a graphics card: the pane in use
// draws with WebGL, the others with the DOM renderer.
test.use({
  launchOptions: {
    ...chromiumLaunch,
    args: [
      ...chromiumLaunch.args.filter((a) => a !== '--disable-webgl' && a !== '--disable-3d-apis'),
      '--use-angle=swiftshader',
      '--enable-unsafe-swiftshader',
    ],
  },
});

test(`${PANES} panes opened and closed ${CYCLES} times leave nothing behind, the one in use drawn with WebGL`, async ({
  bridge,
}) => {
  test.setTimeout(300_000);
  answerTerminalCommands(bridge);
  await openAndCloseCycles(await bridge.open(), bridge, { webgl: true });
});

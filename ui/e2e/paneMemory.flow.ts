import { test } from './fixtures/bridge';
import { CYCLES, PANES, openAndCloseCycles } from './paneMemory';
import { answerTerminalCommands } from './terminalHelpers';

// In a view without WebGL, as in the other flows: every pane draws with the DOM renderer.
test(`${PANES} panes opened and closed ${CYCLES} times leave nothing behind`, async ({ bridge }) => {
  test.setTimeout(300_000);
  answerTerminalCommands(bridge);
  await openAndCloseCycles(await bridge.open(), bridge, { webgl: false });
});

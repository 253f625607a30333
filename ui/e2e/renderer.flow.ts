import type { Page } from '@playwright/test';
import { test, expect } from './fixtures/bridge';
import { HARDWARE_GL, SOFTWARE_GL, watchWebgl, webglCounts, webglLaunch } from './fixtures/webgl';
import { answerTerminalCommands, createTerminal, pane } from './terminalHelpers';
import { MAX_WEBGL_PANES } from '../src/lib/webglChoice';

test.use({ launchOptions: webglLaunch });

const tab = (page: Page, id: string) => page.locator(`[data-tab-id="${id}"]`);
/** The DOM renderer's rows, there only while a pane draws with it. */
const domRows = (page: Page, id: string) => pane(page, id).locator('.xterm-rows');

async function expectContexts(page: Page, made: number, lost: number) {
  await expect.poll(() => webglCounts(page)).toEqual({ made, lost });
}

/** Moves the keyboard among `ids` in turn, `times` clicks on the panes, then as many on the tabs in the tabbed view. */
async function switchAround(page: Page, ids: string[], times: number) {
  for (let i = 0; i < times; i++) {
    const id = ids[i % ids.length];
    await pane(page, id).locator('.xterm-screen').click();
    await expect(pane(page, id).locator('textarea')).toBeFocused();
  }
  await page.getByRole('button', { name: 'Tabbed view', exact: true }).click();
  for (let i = 0; i < times; i++) {
    const id = ids[i % ids.length];
    await tab(page, id).click();
    await expect(pane(page, id)).toBeVisible();
    await expect(pane(page, id).locator('textarea')).toBeFocused();
  }
  await page.getByRole('button', { name: 'Split view', exact: true }).click();
}

test.describe('renderers', () => {
  test('on a graphics card each pane keeps its WebGL context for life: switching panes and tabs makes and loses none', async ({
    page,
    bridge,
  }) => {
    await watchWebgl(page);
    answerTerminalCommands(bridge);
    bridge.handle('shell:gl_renderer', HARDWARE_GL);
    await bridge.open();
    const ids = [];
    for (const name of ['a', 'b', 'c']) ids.push(await createTerminal(page, bridge, name));
    // The page's one trial context, given back, and one for each pane.
    await expectContexts(page, 4, 1);
    for (const id of ids) await expect(domRows(page, id)).toHaveCount(0);

    await switchAround(page, ids, 30);
    await expectContexts(page, 4, 1);
    for (const id of ids) await expect(domRows(page, id)).toHaveCount(0);

    await page.getByRole('button', { name: 'Close all tabs' }).click();
    await expectContexts(page, 4, 4);
  });

  test(`no more than ${MAX_WEBGL_PANES} panes hold a context; the next keep the DOM renderer, and a closed pane's place goes to a new one`, async ({
    page,
    bridge,
  }) => {
    test.setTimeout(120_000);
    await watchWebgl(page);
    answerTerminalCommands(bridge);
    bridge.handle('shell:gl_renderer', HARDWARE_GL);
    await bridge.open();
    const ids: string[] = [];
    for (let k = 0; k < MAX_WEBGL_PANES + 2; k++) ids.push(await createTerminal(page, bridge, `p${k}`));
    await expectContexts(page, 1 + MAX_WEBGL_PANES, 1);
    for (const [k, id] of ids.entries()) await expect(domRows(page, id)).toHaveCount(k < MAX_WEBGL_PANES ? 0 : 1);

    // Past the cap, a pane keeps the DOM renderer even once a place is free.
    await tab(page, ids[0]).hover();
    await tab(page, ids[0]).getByRole('button', { name: 'Close tab' }).click();
    await expect(pane(page, ids[0])).toHaveCount(0);
    await expectContexts(page, 1 + MAX_WEBGL_PANES, 2);
    await switchAround(page, ids.slice(1), ids.length - 1);
    await expectContexts(page, 1 + MAX_WEBGL_PANES, 2);
    for (const id of ids.slice(-2)) await expect(domRows(page, id)).toHaveCount(1);

    const late = await createTerminal(page, bridge, 'late');
    await expectContexts(page, 2 + MAX_WEBGL_PANES, 2);
    await expect(domRows(page, late)).toHaveCount(0);
  });

  test('on a software GL every pane draws with the DOM renderer and the page makes no context', async ({
    page,
    bridge,
  }) => {
    await watchWebgl(page);
    answerTerminalCommands(bridge);
    bridge.handle('shell:gl_renderer', SOFTWARE_GL);
    await bridge.open();
    const ids = [await createTerminal(page, bridge, 'a'), await createTerminal(page, bridge, 'b')];
    await switchAround(page, ids, 4);
    await expectContexts(page, 0, 0);
    for (const id of ids) await expect(domRows(page, id)).toHaveCount(1);
  });
});

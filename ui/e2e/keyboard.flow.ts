// Keyboard and focus: the dialog is modal and hands the keyboard back, ordinary clicks leave it
// with the terminal, and the tab strip works from the keyboard with many tabs.
import type { Page } from '@playwright/test';
import { test, expect, type FakeBridge } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, dialog, eventually, openDialog, writes } from './terminalHelpers';

/** The session whose emulator has the keyboard, or null. */
function terminalWithFocus(page: Page): Promise<string | null> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el?.classList.contains('xterm-helper-textarea')) return null;
    return (el.closest('[data-session-id]') as HTMLElement | null)?.dataset.sessionId ?? null;
  });
}

/** Types `text` and expects exactly its keys to reach terminal `id`, once its shell has started. */
async function typeReaches(page: Page, bridge: FakeBridge, id: string, text: string): Promise<void> {
  await eventually(async () => expect(await terminalWithFocus(page)).toBe(id));
  await eventually(() => expect(writes(bridge, id)[0]).toMatch(/^ if /));
  const before = writes(bridge, id).length;
  await page.keyboard.type(text);
  await eventually(() => expect(writes(bridge, id).slice(before)).toEqual([...text]));
}

function focusedInDialog(page: Page): Promise<boolean> {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el !== null && el !== document.body && el.closest('[role="dialog"]') !== null;
  });
}

test.describe('New Terminal dialog is modal', () => {
  test('keeps the keyboard inside, lets nothing through, and gives it back to the terminal', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await expect(page.getByText('No terminals open')).toBeVisible();

    // Keyboard only, from an empty window: "+" opens the dialog, Enter creates, the terminal types.
    await page.keyboard.press('Tab');
    await expect(page.getByRole('button', { name: 'New tab', exact: true })).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(dialog(page).getByRole('textbox')).toBeFocused();
    await page.keyboard.type('fi');
    // A press on the dialog's words leaves the keyboard in its field.
    await dialog(page).getByText('New Terminal', { exact: true }).click();
    await page.keyboard.type('rst');
    await expect(dialog(page).getByRole('textbox')).toHaveValue('first');
    await page.keyboard.press('Enter');
    await expect(dialog(page)).toBeHidden();
    const [create] = await bridge.waitForCall('create_pty');
    const id = create.args.id as string;
    await typeReaches(page, bridge, id, 'ls');

    await openDialog(page);
    const layer = page.locator('[data-dialog-layer]');
    await expect(layer).toHaveCSS('background-color', 'rgba(0, 0, 0, 0.6)');
    await expect(layer).toHaveCSS('backdrop-filter', 'blur(8px)');
    const panel = dialog(page);
    await expect(panel).toHaveCSS('background-color', 'rgb(10, 10, 15)');
    await expect(panel).toHaveCSS('border-radius', '16px');
    await expect(panel).toHaveCSS('border-top-color', 'rgba(255, 255, 255, 0.1)');
    const behindIsInert = () => page.getByTestId('terminal-area').evaluate((el) => el.closest('[inert]') !== null);
    expect(await behindIsInert()).toBe(true);

    // Tab and Shift+Tab go round inside; typed keys never reach the terminal behind.
    const sent = writes(bridge, id).length;
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      expect(await focusedInDialog(page)).toBe(true);
      await page.keyboard.type('ls');
    }
    // Escape, and presses on the layer and on "Close All" behind it, change nothing.
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 400);
    const closeAll = (await page.getByRole('button', { name: 'Close All' }).boundingBox())!;
    await page.mouse.click(closeAll.x + closeAll.width / 2, closeAll.y + closeAll.height / 2);
    await page.keyboard.type('ls');
    await expect(panel).toBeVisible();
    await page.waitForTimeout(200);
    expect(writes(bridge, id).slice(sent)).toEqual([]);
    expect(bridge.calls('close_pty')).toEqual([]);

    // Cancel from the keyboard: the terminal has the keyboard again.
    await panel.getByRole('button', { name: 'Cancel' }).focus();
    await page.keyboard.press('Enter');
    await expect(panel).toBeHidden();
    expect(await behindIsInert()).toBe(false);
    await typeReaches(page, bridge, id, 'pwd');

    // The close mark too.
    await openDialog(page);
    await panel.getByRole('button', { name: 'Close' }).click();
    await typeReaches(page, bridge, id, 'q');
    expect(bridge.calls('create_pty')).toHaveLength(1);
  });

  test('a restore row shows its discard mark on focus, and Enter on it discards', async ({ bridge }) => {
    answerTerminalCommands(bridge, ['work', 'quor-mobile-notes']);
    const page = await bridge.open();
    const field = dialog(page).getByRole('textbox');
    await expect(field).toBeFocused();
    const notes = dialog(page).locator('[data-restore-row="quor-mobile-notes"]');
    const discard = notes.locator('[data-tooltip="Discard session"]');
    await expect(discard).toBeHidden();
    await page.keyboard.press('Shift+Tab');
    await expect(notes).toBeFocused();
    await expect(discard).toBeVisible();
    await page.keyboard.press('Tab');
    await expect(discard).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(notes).toHaveCount(0);
    expect(bridge.calls('kill_tmux_session').map((c) => c.args)).toEqual([{ name: 'quor-mobile-notes' }]);
    expect(bridge.calls('create_pty')).toEqual([]);
    // The keyboard stays in the dialog, back in the name field.
    await expect(field).toBeFocused();
    await page.keyboard.press('Shift+Tab');
    await expect(dialog(page).locator('[data-restore-row="work"]')).toBeFocused();
  });
});

test('typing after the view toggle, a click on the active tab, Cancel, or a press on the bars reaches the terminal', async ({ bridge }) => {
  answerTerminalCommands(bridge);
  const page = await bridge.open();
  const first = await createTerminal(page, bridge, 'one');
  const id = await createTerminal(page, bridge, 'two');
  await typeReaches(page, bridge, id, 'a');

  await page.getByRole('button', { name: 'Tabbed view', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Split view', exact: true })).toBeVisible();
  await typeReaches(page, bridge, id, 'b');
  // Enter goes to the shell; it does not press the toggle again.
  await page.keyboard.press('Enter');
  await eventually(() => expect(writes(bridge, id).at(-1)).toBe('\r'));
  await expect(page.getByRole('button', { name: 'Split view', exact: true })).toBeVisible();

  await page.locator(`[data-tab-id="${id}"]`).click();
  await typeReaches(page, bridge, id, 'c');

  await openDialog(page);
  await dialog(page).getByRole('button', { name: 'Cancel' }).click();
  await typeReaches(page, bridge, id, 'd');

  // Presses on the bars' background, and closing another tab with its "×", keep it there too.
  await page.getByTestId('tab-strip').click({ position: { x: 1000, y: 18 } });
  await typeReaches(page, bridge, id, 'e');
  await page.getByTestId('top-bar').click({ position: { x: 300, y: 22 } });
  await typeReaches(page, bridge, id, 'f');
  const other = page.locator(`[data-tab-id="${first}"]`);
  await other.hover();
  await other.getByRole('button', { name: 'Close tab' }).click();
  await expect(other).toHaveCount(0);
  await typeReaches(page, bridge, id, 'g');
});

test.describe('tab strip with many tabs', () => {
  test('30 tabs at 800 px: "+" stays visible, the active tab is scrolled into view, the wheel scrolls', async ({ bridge }) => {
    test.slow(); // thirty emulators
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await page.setViewportSize({ width: 800, height: 600 });
    const first = await createTerminal(page, bridge, 'terminal 1');
    await page.getByRole('button', { name: 'Tabbed view', exact: true }).click();
    const ids = [first];
    for (let i = 2; i <= 30; i++) ids.push(await createTerminal(page, bridge, `terminal ${i}`));

    const strip = page.getByRole('tablist');
    const plus = page.getByRole('button', { name: 'New tab', exact: true });
    const stripBox = async () => (await strip.boundingBox())!;
    /** Whether all of the tab lies inside the strip's visible part. */
    const inView = async (sessionId: string) => {
      const s = await stripBox();
      const t = (await page.locator(`[data-tab-id="${sessionId}"]`).boundingBox())!;
      return t.x >= s.x - 1 && t.x + t.width <= s.x + s.width + 1;
    };

    await expect(plus).toBeVisible();
    const plusBox = (await plus.boundingBox())!;
    expect(plusBox.x + plusBox.width).toBeLessThanOrEqual(800);
    expect(await strip.evaluate((el) => el.scrollWidth > el.clientWidth)).toBe(true);
    await eventually(async () => expect(await inView(ids[29])).toBe(true));
    expect(await inView(ids[0])).toBe(false);

    // The vertical wheel over the strip scrolls it sideways.
    const s = await stripBox();
    await page.mouse.move(s.x + s.width / 2, s.y + s.height / 2);
    const before = await strip.evaluate((el) => el.scrollLeft);
    await page.mouse.wheel(0, -400);
    await eventually(async () => expect(await strip.evaluate((el) => el.scrollLeft)).toBeLessThan(before));

    // Keyboard: the tab list is one stop on the active tab; Home, then Enter, goes to the first terminal.
    await page.mouse.wheel(0, 10_000);
    const active = page.locator(`[data-tab-id="${ids[29]}"]`);
    await active.focus();
    await expect(active.getByRole('button', { name: 'Close tab' })).toBeVisible();
    await page.keyboard.press('Home');
    await expect(page.locator(`[data-tab-id="${ids[0]}"]`)).toBeFocused();
    expect(await inView(ids[0])).toBe(true);
    await page.keyboard.press('Enter');
    await expect(page.locator(`[data-tab-id="${ids[0]}"]`)).toHaveAttribute('aria-selected', 'true');
    await typeReaches(page, bridge, ids[0], 'x');
    await expect(plus).toBeVisible();

    // A tab chosen by a click on a far tab (the strip scrolled to the end) is scrolled into view too.
    await page.mouse.move(s.x + s.width / 2, s.y + s.height / 2);
    await page.mouse.wheel(0, 10_000);
    await page.locator(`[data-tab-id="${ids[28]}"]`).click();
    await eventually(async () => expect(await inView(ids[28])).toBe(true));
  });

  test('arrows, Home and End move among the tabs; Delete closes one and the keyboard stays in the strip', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const ids: string[] = [];
    for (const name of ['a', 'b', 'c', 'd']) ids.push(await createTerminal(page, bridge, name));
    const tab = (i: number) => page.locator(`[data-tab-id="${ids[i]}"]`);

    // Only the active tab is a Tab stop.
    expect(await page.locator('[role="tab"][tabindex="0"]').count()).toBe(1);
    await tab(3).focus();
    await page.keyboard.press('ArrowRight');
    await expect(tab(0)).toBeFocused();
    await page.keyboard.press('ArrowLeft');
    await expect(tab(3)).toBeFocused();
    await page.keyboard.press('ArrowLeft');
    await expect(tab(2)).toBeFocused();
    await page.keyboard.press('Home');
    await expect(tab(0)).toBeFocused();
    await page.keyboard.press('End');
    await expect(tab(3)).toBeFocused();
    await page.keyboard.press('ArrowLeft');
    await expect(tab(2)).toBeFocused();
    // Moving the keyboard does not switch terminals.
    await expect(tab(3)).toHaveAttribute('aria-selected', 'true');

    // Delete closes the focused tab (not the active one); the next tab takes the keyboard.
    await page.keyboard.press('Delete');
    await expect(tab(2)).toHaveCount(0);
    await eventually(() => expect(bridge.calls('close_pty').map((c) => c.args.id)).toEqual([ids[2]]));
    await expect(tab(3)).toBeFocused();
    await expect(tab(3)).toHaveAttribute('aria-selected', 'true');

    // Deleting the active tab too: the keyboard stays in the strip for the next Delete.
    await page.keyboard.press('Delete');
    await expect(tab(3)).toHaveCount(0);
    await expect(tab(1)).toBeFocused();
    await page.keyboard.press('Backspace');
    await expect(tab(1)).toHaveCount(0);
    await expect(tab(0)).toBeFocused();
    await page.keyboard.press('Delete');
    await expect(page.getByText('No terminals open')).toBeVisible();
    await expect(page.getByRole('button', { name: 'New tab', exact: true })).toBeFocused();
  });
});

test('the request log follows each new entry at 500 entries, unless scrolled up', async ({ bridge }) => {
  const page = await bridge.open();
  await expect(page.getByText('QUORVANTIS')).toBeVisible();
  const emit = (from: number, to: number, gapMs = 0) =>
    page.evaluate(
      async ([a, b, gap]) => {
        for (let i = a; i <= b; i++) {
          window.__QUOR__!._emit('debug-log', {
            type: 'request', timestamp: 0, source_ip: '10.0.0.2', method: 'GET', path: `/n/${i}`, status: 200, auth_ok: true,
          });
          if (gap > 0) await new Promise((r) => setTimeout(r, gap));
        }
      },
      [from, to, gapMs] as const,
    );
  /** Whether the row of entry n lies wholly inside the list's visible part. */
  const shown = (n: number) =>
    page.evaluate((path) => {
      const list = document.querySelector('[data-testid="log-list"]')!.getBoundingClientRect();
      const row = [...document.querySelectorAll('[data-testid="log-row"]')].find((r) => new RegExp(`${path}(?!\\d)`).test(r.textContent ?? ''));
      if (!row) return false;
      const box = row.getBoundingClientRect();
      return box.top >= list.top - 1 && box.bottom <= list.bottom + 1;
    }, `/n/${n}`);

  await emit(1, 500);
  await page.keyboard.press('Meta+Shift+D');
  const panel = page.getByTestId('debug-log-panel');
  await expect(panel.getByTestId('log-count')).toHaveText('(500)');
  await eventually(async () => expect(await shown(500)).toBe(true));

  // Full: every further entry still comes into view, one at a time and in a burst.
  for (const n of [501, 502, 503]) {
    await emit(n, n);
    await eventually(async () => expect(await shown(n)).toBe(true));
  }
  await emit(504, 540, 5);
  await eventually(async () => expect(await shown(540)).toBe(true));
  await expect(panel.getByTestId('log-count')).toHaveText('(500)');

  // Scrolled up: the list stays where it is while entries arrive.
  const list = panel.getByTestId('log-list');
  const box = (await list.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -600);
  await eventually(async () => expect(await shown(540)).toBe(false));
  const topRow = () =>
    page.evaluate(() => {
      const list = document.querySelector('[data-testid="log-list"]')!.getBoundingClientRect();
      const rows = [...document.querySelectorAll('[data-testid="log-row"]')];
      return rows.find((r) => r.getBoundingClientRect().top >= list.top)?.textContent ?? '';
    });
  const top = await topRow();
  await emit(541, 545);
  await page.waitForTimeout(200);
  expect(await shown(545)).toBe(false);
  expect(await topRow()).toBe(top);

  // Back at the bottom, it follows again.
  await page.mouse.wheel(0, 100_000);
  await eventually(async () => expect(await shown(545)).toBe(true));
  await emit(546, 546);
  await eventually(async () => expect(await shown(546)).toBe(true));
});

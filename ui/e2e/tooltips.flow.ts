// A control's name shows while the pointer rests on it, and goes as soon as the control goes,
// moves, or is no longer under the pointer, also when the pointer itself has not moved.
import type { Locator, Page } from '@playwright/test';
import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, dialog } from './terminalHelpers';

const tooltip = (page: Page) => page.getByRole('tooltip');

async function rest(page: Page, on: Locator): Promise<void> {
  const box = (await on.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
}

const tabOf = (page: Page, id: string) => page.locator(`[data-tab-id="${id}"]`);
const plus = (page: Page) => page.getByRole('button', { name: 'New tab', exact: true });

test.describe('tooltips', () => {
  test('show under a resting pointer, go when it leaves or presses, and never over a dialog', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await createTerminal(page, bridge, 'tips');
    const voice = page.getByRole('button', { name: 'Voice Command', exact: true });
    await expect(voice).not.toHaveAttribute('title');

    await rest(page, voice);
    await expect(tooltip(page)).toHaveText('Voice Command');
    // Under its control, inside the window.
    const tip = (await tooltip(page).boundingBox())!;
    const button = (await voice.boundingBox())!;
    expect(tip.y).toBeGreaterThan(button.y + button.height);
    expect(Math.abs(tip.x + tip.width / 2 - (button.x + button.width / 2))).toBeLessThan(2);
    await page.mouse.move(600, 400);
    await expect(tooltip(page)).toHaveCount(0);

    // "Tabbed view" at the window's left edge stays inside the window.
    await rest(page, page.getByRole('button', { name: 'Tabbed view', exact: true }));
    await expect(tooltip(page)).toHaveText('Tabbed view');
    expect((await tooltip(page).boundingBox())!.x).toBeGreaterThanOrEqual(0);

    await rest(page, voice);
    await expect(tooltip(page)).toHaveText('Voice Command');
    await page.mouse.down();
    await page.mouse.up();
    await expect(page.getByTestId('voice-command-modal')).toBeVisible();
    await expect(tooltip(page)).toHaveCount(0);
    // Over the dialog the bar's button is not what the pointer is on, however long it rests.
    await page.mouse.move(button.x + button.width / 2 + 1, button.y + button.height / 2);
    await page.waitForTimeout(1000);
    await expect(tooltip(page)).toHaveCount(0);
  });

  test('"New tab" goes when a new tab pushes "+" from under the pointer', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await createTerminal(page, bridge, 'one');

    // From the keyboard, so that no press takes the tooltip down: only the move of "+" does.
    await rest(page, plus(page));
    await expect(tooltip(page)).toHaveText('New tab');
    await plus(page).focus();
    await page.keyboard.press('Enter');
    await expect(dialog(page)).toBeVisible();
    await page.keyboard.type('two');
    await page.keyboard.press('Enter');
    await expect(dialog(page)).toBeHidden();
    await expect(page.locator('[data-tab-id]')).toHaveCount(2);
    await page.waitForTimeout(1000);
    await expect(tooltip(page)).toHaveCount(0);

    // The same by mouse: a click on "+", the dialog, a new tab; nothing is left over "+".
    await rest(page, plus(page));
    await expect(tooltip(page)).toHaveText('New tab');
    await plus(page).click();
    await dialog(page).getByRole('textbox').fill('three');
    await page.keyboard.press('Enter');
    await expect(page.locator('[data-tab-id]')).toHaveCount(3);
    await page.waitForTimeout(1000);
    await expect(tooltip(page)).toHaveCount(0);
  });

  test("a tab's name goes when the tab closes or moves under a still pointer", async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const one = await createTerminal(page, bridge, 'first');
    const two = await createTerminal(page, bridge, 'second');
    const three = await createTerminal(page, bridge, 'third');

    // The pointer rests on the second tab; the first closes from the keyboard and the second slides
    // left from under it.
    await rest(page, tabOf(page, two).locator('[data-tab-label]'));
    await expect(tooltip(page)).toHaveText('second');
    await tabOf(page, one).focus();
    await page.keyboard.press('Delete');
    await expect(tabOf(page, one)).toHaveCount(0);
    await expect(tooltip(page)).toHaveCount(0);

    // Resting on the third, which closes from the keyboard: its name goes with it.
    await rest(page, tabOf(page, three).locator('[data-tab-label]'));
    await expect(tooltip(page)).toHaveText('third');
    await tabOf(page, three).focus();
    await page.keyboard.press('Delete');
    await expect(tabOf(page, three)).toHaveCount(0);
    await expect(tooltip(page)).toHaveCount(0);
    await page.waitForTimeout(1000);
    await expect(tooltip(page)).toHaveCount(0);
  });
});

import type { Locator, Page } from '@playwright/test';
import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

const EMPTY_QUEUE = 'Queue is empty. Add commands above or use voice input.';

test.describe('command queue', () => {
  test('commands added by keyboard, dragged into order and sent all, half a second apart', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'queue');
    await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
    const modal = page.getByTestId('command-queue-modal');
    await expect(modal).toContainText('Queue is empty. Add commands above or use voice input.');

    // The keyboard starts in the field; no key closes the dialog.
    const field = modal.getByPlaceholder('Add command...');
    await expect(field).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(modal).toBeVisible();
    for (const c of ['echo one', '  echo two  ', '   ', 'echo three']) {
      await page.keyboard.type(c);
      await page.keyboard.press('Enter');
    }
    await expect(modal.getByRole('tab', { name: 'Queue (3)' })).toBeVisible();
    await expect(page.getByTestId('queue-badge')).toHaveText('3');

    const rows = modal.getByTestId('queue-row');
    await rows.nth(0).dragTo(rows.nth(2));
    const order = ['echo two', 'echo three', 'echo one'];
    await expect
      .poll(() => rows.locator('input').evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value)))
      .toEqual(order);
    const stored = await page.evaluate(() => localStorage.getItem('quor-cmd-queue'));
    expect((JSON.parse(stored!) as { command: string }[]).map((e) => e.command)).toEqual(order);

    await modal.getByRole('button', { name: 'Send All' }).click();
    await expect(page.getByTestId('queue-badge')).toHaveCount(0);
    // Closing at once does not stop the remaining sends.
    await modal.getByRole('button', { name: 'Close', exact: true }).click();
    await expect(modal).toBeHidden();
    await eventually(() =>
      expect(writes(bridge, id).filter((w) => w.startsWith('echo'))).toEqual(['echo two\n', 'echo three\n', 'echo one\n']),
    );

    await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
    await modal.getByRole('tab', { name: 'History (3)' }).click();
    await expect(modal.getByTestId('history-row').first()).toContainText('echo one');
    await modal.getByTestId('history-row').nth(2).hover();
    await modal.getByTestId('history-row').nth(2).getByRole('button', { name: 'Add to queue' }).click();
    await expect(page.getByTestId('queue-badge')).toHaveText('1');
  });

  test('Send All sends every step to the terminal active at the press, also after a switch to another tab', async ({
    bridge,
  }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const alpha = await createTerminal(page, bridge, 'alpha');
    const beta = await createTerminal(page, bridge, 'beta');
    await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
    const modal = page.getByTestId('command-queue-modal');
    const commands = Array.from({ length: 8 }, (_, k) => `echo step${k + 1}`);
    for (const c of commands) {
      await page.keyboard.type(c);
      await page.keyboard.press('Enter');
    }
    await modal.getByRole('button', { name: 'Send All' }).click();
    await modal.getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator(`[data-tab-id="${alpha}"]`).click();
    await expect(page.locator(`[data-tab-id="${alpha}"]`)).toHaveAttribute('aria-selected', 'true');
    await eventually(() =>
      expect(writes(bridge, beta).filter((w) => w.startsWith('echo'))).toEqual(commands.map((c) => `${c}\n`)),
    );
    expect(writes(bridge, alpha).filter((w) => w.startsWith('echo'))).toEqual([]);
  });

  test('Send All stops when its terminal closes, says so and puts the rest back in the queue', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    await createTerminal(page, bridge, 'alpha');
    const beta = await createTerminal(page, bridge, 'beta');
    await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
    const modal = page.getByTestId('command-queue-modal');
    for (const c of ['echo 1', 'echo 2', 'echo 3', 'echo 4', 'echo 5', 'echo 6']) {
      await page.keyboard.type(c);
      await page.keyboard.press('Enter');
    }
    await modal.getByRole('button', { name: 'Send All' }).click();
    await modal.getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator(`[data-tab-id="${beta}"]`).hover();
    await page.locator(`[data-tab-id="${beta}"]`).getByRole('button', { name: 'Close tab' }).click();
    await expect(page.getByTestId('notice')).toContainText('Send All stopped: the terminal "beta" was closed.');
    const sent = writes(bridge, beta).filter((w) => w.startsWith('echo')).length;
    expect(sent).toBeGreaterThan(0);
    expect(sent).toBeLessThan(6);
    await expect(page.getByTestId('queue-badge')).toHaveText(String(6 - sent));
  });

  test.describe('after Send All', () => {
    const endings: [string, (modal: Locator, page: Page) => Promise<void>][] = [
      ['a click on it', (modal) => modal.getByRole('button', { name: 'Send All' }).click()],
      [
        'Enter on it',
        async (modal, page) => {
          await modal.getByRole('button', { name: 'Send All' }).focus();
          await page.keyboard.press('Enter');
        },
      ],
      [
        'a click on it, then a press on the dialog',
        async (modal) => {
          await modal.getByRole('button', { name: 'Send All' }).click();
          await modal.getByText(EMPTY_QUEUE).click();
        },
      ],
    ];
    for (const [what, sendAll] of endings) {
      test(`a command typed next reaches the queue's field: ${what}`, async ({ bridge }) => {
        answerTerminalCommands(bridge);
        const page = await bridge.open();
        const id = await createTerminal(page, bridge, 'queue');
        await page.getByRole('button', { name: 'Command Queue', exact: true }).click();
        const modal = page.getByTestId('command-queue-modal');
        for (const c of ['echo one', 'echo two']) {
          await page.keyboard.type(c);
          await page.keyboard.press('Enter');
        }
        await expect(modal.getByTestId('queue-row')).toHaveCount(2);
        await sendAll(modal, page);
        await expect(modal.getByText(EMPTY_QUEUE)).toBeVisible();
        await expect(modal.getByPlaceholder('Add command...')).toBeFocused();
        await page.keyboard.type('echo three');
        await page.keyboard.press('Enter');
        await expect(modal.getByTestId('queue-row').locator('input')).toHaveValue('echo three');
        await eventually(() => expect(writes(bridge, id).filter((w) => w.startsWith('echo'))).toEqual(['echo one\n', 'echo two\n']));
      });
    }
  });
});

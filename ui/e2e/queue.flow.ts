import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

test.describe('command queue', () => {
  test('commands added by keyboard, dragged into order and sent all, half a second apart', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'queue');
    await page.getByTitle('Command Queue').click();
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

    await page.getByTitle('Command Queue').click();
    await modal.getByRole('tab', { name: 'History (3)' }).click();
    await expect(modal.getByTestId('history-row').first()).toContainText('echo one');
    await modal.getByTestId('history-row').nth(2).hover();
    await modal.getByTestId('history-row').nth(2).getByRole('button', { name: 'Add to queue' }).click();
    await expect(page.getByTestId('queue-badge')).toHaveText('1');
  });
});

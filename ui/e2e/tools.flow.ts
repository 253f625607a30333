import { test, expect } from './fixtures/bridge';
import { answerTerminalCommands, createTerminal, eventually, writes } from './terminalHelpers';

test.describe('AI tools menu', () => {
  test('opens from the keyboard, launches an installed tool and guides through a missing one', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('check_tools', (args: Record<string, unknown>) =>
      (args.tools as string[]).map((id) => ({ id, available: id === 'claude' })),
    );
    bridge.handle('shell:open_url', null);
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'tools');

    const quor = page.getByRole('button', { name: 'Quor' });
    await quor.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu', { name: 'AI Tools' });
    await expect(menu.locator('[data-tool="claude"]')).toHaveAttribute('data-available', 'true');
    await expect(menu.locator('[data-tool="gemini"]')).toHaveAttribute('data-available', 'false');
    await page.keyboard.press('Tab');
    await expect(menu.getByRole('menuitem').first()).toBeFocused();
    await page.keyboard.press('Enter');
    await expect(menu).toBeHidden();
    await eventually(() => expect(writes(bridge, id)).toContain('claude\n'));

    // Escape closes the menu and gives the keyboard back to the terminal.
    await quor.click();
    await expect(menu).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(menu).toBeHidden();
    await expect(page.locator(`[data-session-id="${id}"] .xterm-helper-textarea`)).toBeFocused();
    expect(bridge.calls('check_tools')).toHaveLength(2);

    await quor.click();
    await menu.locator('[data-tool="gemini"]').click();
    const guide = page.getByTestId('tool-setup-modal');
    await expect(guide).toContainText('Gemini CLI is not installed');
    await guide.getByRole('button', { name: 'View Documentation' }).click();
    await eventually(() =>
      expect(bridge.calls('shell:open_url').map((c) => c.args.url)).toEqual(['https://github.com/google-gemini/gemini-cli']),
    );
    await guide.getByRole('button', { name: 'Run in Terminal' }).click();
    await expect(guide).toBeHidden();
    await eventually(() => expect(writes(bridge, id)).toContain('npm install -g @google/gemini-cli\n'));
    expect(bridge.problems()).toEqual([]);
  });
});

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

  test('Escape pressed in the frame a menu appears closes it, wherever the keyboard has gone', async ({ bridge }) => {
    answerTerminalCommands(bridge);
    bridge.handle('check_tools', (args: Record<string, unknown>) => (args.tools as string[]).map((id) => ({ id, available: false })));
    const page = await bridge.open();
    const id = await createTerminal(page, bridge, 'esc');
    await eventually(() => expect(writes(bridge, id)).toHaveLength(1)); // the start line
    const terminal = page.locator(`[data-session-id="${id}"] .xterm-helper-textarea`);

    // The keyboard stays on the menu's button, or the terminal takes it as the menu shows (a
    // command just run gives it the keyboard a moment later).
    const cases = [
      ['AI Tools', 'Quor', false],
      ['AI Tools', 'Quor', true],
      ['Insert Image', 'Insert Image', false],
      ['Insert Image', 'Insert Image', true],
    ] as const;
    for (const [menuName, buttonName, toTerminal] of cases) {
      const what = `${menuName}${toTerminal ? ', the terminal with the keyboard' : ''}`;
      // Watches for the menu from before the click; Escape goes in the callback that sees it
      // added, before the page draws again.
      await page.evaluate(
        ([name, terminalKeys]) => {
          const w = window as unknown as { escapedAt: string | null };
          w.escapedAt = null;
          const observer = new MutationObserver(() => {
            if (!document.querySelector(`[role="menu"][aria-label="${name}"]`)) return;
            observer.disconnect();
            if (terminalKeys) document.querySelector<HTMLElement>('.xterm-helper-textarea')!.focus();
            const holder = document.activeElement ?? document.body;
            w.escapedAt = holder.className || holder.tagName;
            holder.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', keyCode: 27, bubbles: true, cancelable: true }));
          });
          observer.observe(document.body, { childList: true, subtree: true });
        },
        [menuName, toTerminal] as const,
      );
      const before = writes(bridge, id).length;
      await page.getByRole('button', { name: buttonName, exact: true }).click();
      await expect.poll(() => page.evaluate(() => (window as unknown as { escapedAt: string | null }).escapedAt), what).not.toBeNull();
      await expect(page.getByRole('menu', { name: menuName }), what).toBeHidden();
      await expect(terminal, what).toBeFocused();
      // The Escape closed the menu only: the terminal was not sent one.
      expect(writes(bridge, id).slice(before), what).toEqual([]);
    }
    expect(bridge.problems()).toEqual([]);
  });
});
